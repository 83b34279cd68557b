# Reduction of the inputs: each one to an n-column factor with the same Gram
# matrix, then one QR of the stacked factors. No Gram matrix of the data is
# formed, and neither the stacked data nor their Q.

# Rank tolerance: relative size below which a diagonal element of a pivoted
# triangular factor counts as zero.
rank_tol <- 1e-12

# An input with at most this many rows per column goes into the stack as it
# is: reducing it first would cost more than it saves.
stack_raw_ratio <- 2

# The part of input `m` that goes into the stack: its rows, or an n x n factor
# R_i with R_i'R_i = D_i'D_i from QRs of [factor; next block] over its rows.
# Each block is checked for non-finite values on the way.
reduce_input <- function(m, cols, label, size, tick = function(done, total) NULL) {
  rows <- nrow(m)
  what <- paste(label, "of `x`")
  if (rows <= stack_raw_ratio * ncol(m)) {
    b <- read_rows(m, seq_len(rows), cols)
    check_finite(b, what)
    tick(1L, 1L)
    return(list(piece = b, raw = TRUE))
  }
  blocks <- row_blocks(rows, size)
  R <- NULL
  for (k in seq_along(blocks)) {
    b <- read_rows(m, blocks[[k]], cols)
    check_finite(b, what)
    R <- unpivoted_factor(rbind(R, b))
    # Collected once nothing refers to the block any more: a block still
    # referred to would survive into an older generation.
    cells <- length(b)
    rm(b)
    release_garbage(cells)
    tick(k, length(blocks))
  }
  if (!all(is.finite(R))) too_large_error(what)
  list(piece = R, raw = FALSE)
}

# The lengths of the columns, and so sigma, would be beyond the largest double.
too_large_error <- function(what) {
  stop(sprintf("%s is too large: the lengths of its columns exceed the largest double (%.3g); rescale it.",
               what, .Machine$double.xmax), call. = FALSE)
}

# A block's copies are garbage once it is done. R collects garbage only after
# its heap has grown by a share of what is live, so next to large inputs
# several blocks' worth would pile up; a collection of the young generation
# frees them at little cost.
release_garbage <- function(cells) {
  # Small blocks leave little garbage, and a collection costs milliseconds.
  if (cells >= 2^20) invisible(gc(verbose = FALSE, full = FALSE))
}

check_finite <- function(b, what) {
  # A finite sum means every value is finite (one pass, nothing allocated);
  # only a sum that overflows needs the value-by-value look.
  if (!is.finite(sum(b)) && (anyNA(b) || any(abs(b) == Inf))) {
    stop(sprintf("%s has missing or infinite values (NA, NaN or Inf); all values must be finite.",
                 what), call. = FALSE)
  }
}

# A factor F with F'F = a'a and at most ncol(a) rows (R of a pivoted QR, its
# columns put back in their order).
unpivoted_factor <- function(a) {
  q <- qr(a, LAPACK = TRUE)
  qr.R(q)[, order(q$pivot), drop = FALSE]
}

# Every input's piece, in this process or on BiocParallel workers, where each
# input is read and only its piece comes back.
reduce_inputs <- function(inputs, size, BPPARAM, progress) {
  mats <- inputs$mats
  jobs <- lapply(seq_along(mats), function(i) {
    list(m = mats[[i]], cols = inputs$cols[[i]], label = input_label(i, inputs$given))
  })
  if (!is.null(BPPARAM)) return(on_workers(jobs, reduce_job, BPPARAM, progress, size = size))
  tick <- progress_reporter(progress, inputs$labels)
  on.exit(tick(0L, 0L, 0L))
  lapply(seq_along(jobs), function(i) reduce_job(jobs[[i]], size, function(done, total) tick(i, done, total)))
}

reduce_job <- function(job, size, tick = function(done, total) NULL) {
  load_class_package(job$m)
  reduce_input(job$m, job$cols, job$label, size, tick)
}

# The QR of the stacked pieces, A C^-1 P = Q R with power-of-two column scales
# C (exact, and no column can under- or overflow next to another) and the
# pivoting P of LAPACK's QR; so every D_i = Q_i R P' C. Keeps the blocks W_i of
# Q that belong to each piece.
stack_factor <- function(pieces, labels, weight) {
  A <- do.call(rbind, lapply(pieces, `[[`, "piece"))
  n <- ncol(A)
  if (nrow(A) == 0L) stack_rank_error(0L, n, pieces, labels, weight, NULL)
  if (weight == 0) {
    # An input with fewer rows than columns cannot have full rank.
    short <- which(vapply(pieces, function(p) nrow(p$piece) < n, logical(1L)))
    if (length(short)) input_rank_error(short[1L], piece_rank(pieces[[short[1L]]]$piece), n, labels)
  }
  check_magnitudes(pieces, labels)
  s <- scaled_qr(A, sort_rows = TRUE)
  rm(A)
  if (s$rank < n) stack_rank_error(s$rank, n, pieces, labels, weight, s$R)
  Q <- qr.Q(s$q)[order(s$rows), , drop = FALSE]
  at <- cumsum(c(0L, vapply(pieces, function(p) nrow(p$piece), integer(1L))))
  W <- lapply(seq_along(pieces), function(i) Q[seq_len(at[i + 1L] - at[i]) + at[i], , drop = FALSE])
  list(R = s$R, pivot = s$q$pivot, scale = s$scale, W = W,
       raw = vapply(pieces, `[[`, logical(1L), "raw"), pieces = lapply(pieces, `[[`, "piece"))
}

# Inputs whose magnitudes differ by more than doubles can hold next to each
# other: the smaller one's part of the stacked Q would underflow.
check_magnitudes <- function(pieces, labels) {
  size <- vapply(pieces, function(p) if (length(p$piece)) max(abs(p$piece)) else 0, numeric(1L))
  # Below 2^-1000 of the largest, its Q rows would reach the subnormal range.
  small <- which(size > 0 & log2(size) < log2(max(size)) - 1000)
  if (length(small)) {
    i <- small[which.min(size[small])]
    stop(sprintf(paste0(
      "%s is too small next to the other inputs: their magnitudes differ by a factor of ",
      "about 1e%d, beyond what double precision holds side by side; rescale the inputs."),
      input_label(i, labels), round(log10(max(size)) - log10(size[i]))), call. = FALSE)
  }
}

# Per column, a power of two near its magnitude (1 for a zero column): that
# of the sum of magnitudes, which lies between the largest one and nrow times
# it, or of the largest one where the sum overflows.
power_of_two_scales <- function(a) {
  top <- colSums(abs(a))
  huge <- !is.finite(top)
  if (any(huge)) top[huge] <- apply(abs(a[, huge, drop = FALSE]), 2L, max)
  ifelse(top > 0, 2^round(log2(top)), 1)
}

# Numerical rank of a pivoted triangular factor R: diagonal elements small
# next to the length of their column (`norms`, in pivot order) count as zero,
# so the rank does not depend on how the columns are scaled.
factor_rank <- function(R, norms) {
  d <- abs(diag(R))
  sum(d > rank_tol * norms[seq_along(d)])
}

# A pivoted QR of `a` with columns scaled by powers of two, its R and its rank.
# With `sort_rows`, the rows go in decreasing size first (`rows` is their
# order): Householder QR with column pivoting is then stable row by row, so
# rows far smaller than the others keep their own relative accuracy.
scaled_qr <- function(a, sort_rows = FALSE) {
  scale <- power_of_two_scales(a)
  a <- a / rep(scale, each = nrow(a))
  rows <- NULL
  if (sort_rows) {
    mag <- abs(a)
    rows <- order(mag[cbind(seq_len(nrow(a)), max.col(mag, ties.method = "first"))], decreasing = TRUE)
    rm(mag)
    a <- a[rows, , drop = FALSE]
  }
  q <- qr(a, LAPACK = TRUE)
  R <- qr.R(q)
  list(q = q, R = R, scale = scale, rows = rows, rank = factor_rank(R, col_norms(a)[q$pivot]))
}

# The rank of one piece, for the message.
piece_rank <- function(piece) {
  if (nrow(piece) == 0L) 0L else scaled_qr(piece)$rank
}

# Stacked factor of rank r < n: without a weight some input is rank-deficient
# (every input is, since none has a larger rank than the stack); name the first.
stack_rank_error <- function(rank, n, pieces, labels, weight, R) {
  if (weight == 0) {
    for (i in seq_along(pieces)) {
      r <- piece_rank(pieces[[i]]$piece)
      if (r < n) input_rank_error(i, r, n, labels)
    }
    # Every input has full rank on its own: the stack is graded (an input far
    # larger than the others), not singular, and each input's own check of
    # its block W_i decides.
    if (!is.null(R) && all(abs(diag(R)) > 0)) return(invisible(NULL))
  }
  stop(sprintf(paste0(
    "The inputs stacked by rows have rank %d but %d columns; ",
    "a positive `weight` needs them to have full column rank together."),
    rank, n), call. = FALSE)
}

input_rank_error <- function(i, rank, n, labels) {
  stop(sprintf(paste0(
    "%s has rank %d but %d columns, so its Gram matrix is singular; ",
    "use a positive `weight` (e.g. weight = 1) for rank-deficient inputs."),
    input_label(i, labels), rank, n), call. = FALSE)
}
