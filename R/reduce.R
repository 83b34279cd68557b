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
  if (rows <= stack_raw_ratio * ncol(m)) {
    b <- read_rows(m, seq_len(rows), cols)
    check_finite(b, paste(label, "of `x`"))
    tick(1L, 1L)
    return(list(piece = b, raw = TRUE))
  }
  blocks <- row_blocks(rows, size)
  R <- NULL
  for (k in seq_along(blocks)) {
    b <- read_rows(m, blocks[[k]], cols)
    check_finite(b, paste(label, "of `x`"))
    R <- unpivoted_factor(rbind(R, b))
    rm(b)
    tick(k, length(blocks))
  }
  list(piece = R, raw = FALSE)
}

check_finite <- function(b, what) {
  if (anyNA(b) || any(abs(b) == Inf)) {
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
  scale <- power_of_two_scales(A)
  A <- A / rep(scale, each = nrow(A))
  rank <- 0L
  if (nrow(A) > 0L) {
    q <- qr(A, LAPACK = TRUE)
    rank <- factor_rank(qr.R(q), A[, q$pivot, drop = FALSE])
  }
  if (rank < n) stack_rank_error(rank, n, pieces, labels, weight)
  R <- qr.R(q)
  Q <- qr.Q(q)
  at <- cumsum(c(0L, vapply(pieces, function(p) nrow(p$piece), integer(1L))))
  W <- lapply(seq_along(pieces), function(i) Q[seq_len(at[i + 1L] - at[i]) + at[i], , drop = FALSE])
  list(R = R, pivot = q$pivot, scale = scale, W = W,
       raw = vapply(pieces, `[[`, logical(1L), "raw"))
}

# Per column, the power of two nearest its largest magnitude (1 for a zero
# column).
power_of_two_scales <- function(a) {
  top <- if (nrow(a)) apply(abs(a), 2L, max) else rep(0, ncol(a))
  ifelse(top > 0, 2^round(log2(top)), 1)
}

# Numerical rank of a pivoted triangular factor R of `a` (its columns in pivot
# order): diagonal elements small next to their column of `a` count as zero,
# so the rank does not depend on how the columns are scaled.
factor_rank <- function(R, a) {
  d <- abs(diag(R))
  sum(d > rank_tol * sqrt(colSums(a^2))[seq_along(d)])
}

# The rank of one piece, for the message: column scales first, as above.
piece_rank <- function(piece) {
  if (nrow(piece) == 0L) return(0L)
  a <- piece / rep(power_of_two_scales(piece), each = nrow(piece))
  q <- qr(a, LAPACK = TRUE)
  factor_rank(qr.R(q), a[, q$pivot, drop = FALSE])
}

# Stacked factor of rank r < n: without a weight some input is rank-deficient
# (every input is, since none has a larger rank than the stack); name the first.
stack_rank_error <- function(rank, n, pieces, labels, weight) {
  if (weight == 0) input_rank_error(1L, piece_rank(pieces[[1L]]$piece), n, labels)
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
