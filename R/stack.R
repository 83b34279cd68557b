# The stacked factor: one QR of the inputs' pieces stacked by rows, which
# gives F and the blocks W_i of an orthonormal Q with D_i = Q_i F, and the
# rank checks of the inputs. Neither the stacked data nor their Q are formed.

# A C^-1 P = Q R with power-of-two column scales C (exact, and no column can
# under- or overflow next to another) and the pivoting P of LAPACK's QR; so
# every D_i = Q_i R P' C. Keeps the blocks W_i of Q that belong to each piece,
# and the sum of the regularised inverses (G_i + pi I)^-1, G_i = W_i'W_i, that
# the eigenproblem needs; without a weight, their existence is each input's
# rank check. `scales` are the factors the pieces were divided by.
stack_factor <- function(pieces, inputs, settings, scales) {
  blocks <- lapply(pieces, `[[`, "piece")
  subjects <- vapply(inputs$items, `[[`, "", "subject")
  n <- settings$n
  if (settings$weight == 0) {
    # An input with fewer rows than columns cannot have full rank.
    short <- which(vapply(blocks, nrow, integer(1L)) < n)
    if (length(short)) input_rank_error(subjects[short[1L]], piece_rank(blocks[[short[1L]]]), n)
  }
  if (sum(vapply(blocks, nrow, integer(1L))) == 0L) stack_rank_error(0L, n)
  # Each block's column sums of magnitudes and largest magnitude, from one abs().
  mags <- lapply(blocks, function(b) {
    m <- abs(b)
    list(sums = colSums(m), top = if (length(m)) max(m) else 0)
  })
  sums <- lapply(mags, `[[`, "sums")
  check_magnitudes(vapply(mags, `[[`, 0, "top"), subjects)
  rm(mags)
  s <- stacked_qr(blocks, sums)
  if (s$rank < n) check_stack_rank(s, blocks, subjects, settings$weight)
  W <- stacked_blocks(s, blocks)
  # Inputs whose own columns lie on scales far from the stack's keep their
  # piece: their sigma and U come from it through V (orient.R).
  far <- vapply(seq_along(blocks), function(i) far_scaled(col_scales(blocks[[i]], sums[[i]]), s$scale),
                logical(1L))
  new_stacked_factor(R = s$R, pivot = s$q$pivot, scale = s$scale, W = W,
                     raw = vapply(pieces, `[[`, logical(1L), "raw"),
                     omitted = lapply(pieces, `[[`, "omitted"), far = far,
                     far_pieces = ifelse(far, blocks, list(NULL)),
                     inverse_sum = inverse_sum(W, settings$weight, blocks, subjects),
                     input_scale = scales)
}

# The stacked factor F = R P' C (triangular R, pivoting P, column scales C),
# the blocks W_i and per input: whether it is stacked as it is (`raw`), its
# rows left out, whether it is far scaled and then its piece, and the factor
# it was divided by; and the sum of the (G_i + pi I)^-1.
new_stacked_factor <- function(R, pivot, scale, W, raw, omitted, far, far_pieces, inverse_sum,
                               input_scale) {
  validate_stacked_factor(structure(
    list(R = R, pivot = pivot, scale = scale, W = W, raw = raw, omitted = omitted, far = far,
         far_pieces = far_pieces, inverse_sum = inverse_sum, input_scale = input_scale),
    class = "tarnwick_stacked_factor"))
}

validate_stacked_factor <- function(f) {
  n <- ncol(f$R)
  N <- length(f$W)
  per_input <- c(length(f$raw), length(f$omitted), length(f$far), length(f$far_pieces),
                 length(f$input_scale))
  ok <- is.double(f$R) && identical(dim(f$R), c(n, n)) && all(f$R[lower.tri(f$R)] == 0) &&
    identical(sort(f$pivot), seq_len(n)) && is.double(f$scale) && length(f$scale) == n &&
    all(vapply(f$W, function(w) is.double(w) && ncol(w) == n, logical(1L))) &&
    all(per_input == N) && is.logical(f$raw) && is.logical(f$far) && is.double(f$input_scale) &&
    identical(dim(f$inverse_sum), c(n, n))
  check_internal(f, ok, "stacked factor")
}

# The QR of the stacked blocks with power-of-two column scales (as
# scaled_qr()), the rows in decreasing size where their sizes lie far apart
# (`rows` is their order, NULL where they stay as stacked): Householder QR
# with column pivoting is then stable row by row, so rows far smaller than
# the others keep their own relative accuracy. The scaled rows are written
# once, a block at a time (in cache), into the matrix the QR takes; they are
# sorted by a second copy only where their sizes ask for it. `sums` are the
# blocks' colSums(abs()).
stacked_qr <- function(blocks, sums) {
  n <- ncol(blocks[[1L]])
  nr <- vapply(blocks, nrow, integer(1L))
  top <- Reduce(`+`, sums)
  huge <- !is.finite(top)
  if (any(huge)) {
    tops <- lapply(blocks[nr > 0L], function(b) apply(abs(b[, huge, drop = FALSE]), 2L, max))
    top[huge] <- do.call(pmax, tops)
  }
  scale <- nearest_power_of_two(top)
  at <- cumsum(c(0L, nr))
  a <- matrix(0, at[length(at)], n)
  # Each row's sum of scaled magnitudes, between its largest one and n times
  # it, and the largest magnitude of all.
  row_sums <- numeric(nrow(a))
  largest <- 0
  by_col <- NULL
  for (i in which(nr > 0L)) {
    if (length(by_col) != nr[i] * n) by_col <- each_row(scale, nr[i]) # most blocks share a height
    x <- blocks[[i]] / by_col
    mag <- abs(x)
    row_sums[at[i] + seq_len(nr[i])] <- mag %*% rep(1, n)
    largest <- max(largest, mag)
    a[at[i] + seq_len(nr[i]), ] <- x
  }
  rows <- NULL
  if (rows_far_apart(a, row_sums, largest)) {
    size <- numeric(nrow(a))
    for (i in which(nr > 0L)) {
      k <- at[i] + seq_len(nr[i])
      size[k] <- row_largest(a[k, , drop = FALSE])
    }
    rows <- order(size, decreasing = TRUE)
    a <- a[rows, , drop = FALSE]
  }
  q <- qr(a, LAPACK = TRUE)
  R <- qr.R(q)
  # R's columns have the lengths of the pivoted columns of `a` (Q is
  # orthogonal), to rounding.
  list(q = q, R = R, scale = scale, rows = rows, rank = factor_rank(R, col_norms(R)))
}

# Whether some row of `a` (sums of magnitudes `row_sums`) has its largest
# magnitude below 2^-unsorted_row_bits of the `largest` of all. A row whose
# sum / n reaches that bound is above it; only the others are looked at.
# Zero rows, which rounding cannot blur, do not count.
rows_far_apart <- function(a, row_sums, largest) {
  bound <- largest * 2^-unsorted_row_bits
  low <- which(row_sums > 0 & row_sums / ncol(a) < bound)
  if (!length(low)) return(FALSE)
  min(row_largest(a[low, , drop = FALSE])) < bound
}

# Each row's largest magnitude.
row_largest <- function(x) {
  mag <- abs(x)
  mag[cbind(seq_len(nrow(mag)), max.col(mag, ties.method = "first"))]
}

# The blocks W_i of the stacked Q (each piece's rows, in its own order).
# Well conditioned: W_i = D_i M with M = C^-1 P R^-1 formed once, a product
# per piece (in cache; measured faster than a triangular solve per piece,
# with its transposes, under both a reference and a threaded BLAS),
# orthonormal to within eps / rcond; row by row it keeps each row's own
# relative accuracy. Where M's entries leave the normal range of doubles
# (column scales near its ends), the pieces are solved with R instead.
# Otherwise Q is formed.
stacked_blocks <- function(s, blocks) {
  n <- ncol(s$R)
  if (rcond(s$R, triangular = TRUE) < stack_solve_rcond) {
    nr <- vapply(blocks, nrow, integer(1L))
    at <- cumsum(c(0L, nr))
    Q <- qr.Q(s$q)
    if (!is.null(s$rows)) Q <- Q[order(s$rows), , drop = FALSE]
    return(lapply(seq_along(blocks), function(i) Q[at[i] + seq_len(nr[i]), , drop = FALSE]))
  }
  pivot <- s$q$pivot
  M <- backsolve(s$R, diag(n)) / s$scale[pivot]
  small <- abs(M[M != 0])
  if (all(is.finite(M)) && (!length(small) || min(small) >= .Machine$double.xmin)) {
    M[pivot, ] <- M
    return(lapply(blocks, function(b) if (nrow(b) == 0L) matrix(0, 0L, n) else b %*% M))
  }
  lapply(blocks, function(b) {
    if (nrow(b) == 0L) return(matrix(0, 0L, n))
    t(backsolve(s$R, t(b)[pivot, , drop = FALSE] / s$scale[pivot], transpose = TRUE))
  })
}

# Sum of the (G_i + pi I)^-1. Without a weight, a W_i without full rank means
# the input is rank-deficient itself (named first, whichever comes first in
# `x`) or carries next to nothing of the stacked data along some direction.
# Where a Cholesky factor R_i serves, (G_i + pi I)^-1 = R_i^-1 R_i^-T: the
# R_i^-1 (triangular solves) are put side by side and summed in one product
# per fuse_mb of them, which a threaded BLAS runs on all cores (one small
# inverse per input does not).
inverse_sum <- function(W, weight, blocks, subjects) {
  n <- ncol(W[[1L]])
  total <- matrix(0, n, n)
  batch <- max(1L, floor(fuse_mb * 2^20 / (8 * n * n)))
  pending <- list()
  for (i in seq_along(W)) {
    inv <- regularised_inverse(W[[i]], weight)
    if (is.null(inv$inverse) && is.null(inv$factor_inverse)) {
      named_rank_deficient(blocks, subjects)
      deficient_block_error(subjects[i], n - inv$rank, n)
    }
    if (!is.null(inv$inverse)) {
      total <- total + inv$inverse
      next
    }
    pending[[length(pending) + 1L]] <- inv$factor_inverse
    if (length(pending) >= batch) {
      total <- total + tcrossprod(do.call(cbind, pending))
      pending <- list()
    }
  }
  if (length(pending)) total <- total + tcrossprod(do.call(cbind, pending))
  total
}

# (W'W + pi I)^-1 as `inverse`, or as `factor_inverse` X with X X' the
# inverse. Where W'W + pi I is well conditioned, X = R^-1 from its Cholesky
# factor R (fast); otherwise from a QR of [W; sqrt(pi) I], which does not
# square the condition number of W. Without a weight and with W of rank
# below n, `inverse` is NULL and `rank` says the rank.
regularised_inverse <- function(W, weight) {
  n <- ncol(W)
  G <- crossprod(W)
  if (weight > 0) diag(G) <- diag(G) + weight
  R <- tryCatch(chol(G), error = function(e) NULL)
  if (!is.null(R) && rcond(R, triangular = TRUE) >= cholesky_rcond) {
    return(list(factor_inverse = backsolve(R, diag(n)), rank = n))
  }
  C <- if (weight > 0) rbind(W, diag(sqrt(weight), n)) else W
  if (nrow(C) == 0L) return(list(inverse = NULL, rank = 0L))
  # Columns scaled by powers of two first: an input far smaller than the
  # others has tiny W, whose squares would underflow.
  s <- scaled_qr(C)
  if (weight == 0 && s$rank < n) return(list(inverse = NULL, rank = s$rank))
  back <- order(s$q$pivot)
  list(inverse = chol2inv(s$R)[back, back, drop = FALSE] / outer(s$scale, s$scale), rank = n)
}

# Stacked factor of rank r < n: without a weight some input is rank-deficient
# (every input is, since none has a larger rank than the stack); the first is
# named. Where every input has full rank on its own, the stack is graded (an
# input far larger than the others), not singular, and each input's own
# check of its block W_i decides.
check_stack_rank <- function(s, blocks, subjects, weight) {
  if (weight == 0) {
    named_rank_deficient(blocks, subjects)
    if (all(abs(diag(s$R)) > 0)) return(invisible(NULL))
  }
  stack_rank_error(s$rank, ncol(s$R))
}

# Raises the rank error of the first rank-deficient input, if any.
named_rank_deficient <- function(blocks, subjects) {
  for (i in seq_along(blocks)) {
    r <- piece_rank(blocks[[i]])
    if (r < ncol(blocks[[i]])) input_rank_error(subjects[i], r, ncol(blocks[[i]]))
  }
  invisible(NULL)
}

# Inputs whose magnitudes differ by more than doubles can hold next to each
# other: the smaller one's part of the stacked Q would underflow. `size` are
# the blocks' largest magnitudes.
check_magnitudes <- function(size, subjects) {
  small <- which(size > 0 & log2(size) < log2(max(size)) - magnitude_bits)
  if (length(small)) {
    i <- small[which.min(size[small])]
    too_small_error(subjects[i], round(log10(max(size)) - log10(size[i])))
  }
}

# Per column, a power of two near its magnitude (1 for a zero column): that
# of the sum of magnitudes, which lies between the largest one and nrow times
# it, or of the largest one where the sum overflows.
power_of_two_scales <- function(a) {
  top <- colSums(abs(a))
  huge <- !is.finite(top)
  if (any(huge)) top[huge] <- apply(abs(a[, huge, drop = FALSE]), 2L, max)
  nearest_power_of_two(top)
}

nearest_power_of_two <- function(top) ifelse(top > 0, 2^round(log2(top)), 1)

# Numerical rank of a pivoted triangular factor R: diagonal elements small
# next to the length of their column (`norms`, in pivot order) count as zero,
# so the rank does not depend on how the columns are scaled.
factor_rank <- function(R, norms) {
  d <- abs(diag(R))
  sum(d > rank_tol * norms[seq_along(d)])
}

# A pivoted QR of `a` with columns scaled by powers of two, its R and its rank.
scaled_qr <- function(a) {
  scale <- power_of_two_scales(a)
  a <- a / rep(scale, each = nrow(a))
  q <- qr(a, LAPACK = TRUE)
  R <- qr.R(q)
  list(q = q, R = R, scale = scale, rank = factor_rank(R, col_norms(a)[q$pivot]))
}

# The rank of one piece.
piece_rank <- function(piece) {
  if (nrow(piece) == 0L) 0L else scaled_qr(piece)$rank
}
