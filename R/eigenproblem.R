# The eigenproblem of the decomposition, in the coordinates z of the stacked
# factor F (v is proportional to F'z): T = F^-T S F' has the eigenvalues of S.

# The symmetric T = ((1 + N pi) sum_i (G_i + pi I)^-1 - N I) / (N (N - 1)),
# G_i = W_i'W_i, and its eigenvalues and orthonormal eigenvectors.
orthogonal_eigen <- function(f, weight, labels) {
  N <- length(f$W)
  n <- ncol(f$R)
  total <- matrix(0, n, n)
  for (i in seq_len(N)) total <- total + regularised_inverse(f$W[[i]], weight, i, labels, f)
  T <- ((1 + N * weight) * total - diag(N, n)) / (N * (N - 1))
  T <- (T + t(T)) / 2
  if (!all(is.finite(T))) too_small_error(f, weight, labels)
  e <- eigen(T, symmetric = TRUE)
  list(values = e$values, Z = e$vectors, T = T, symmetric = TRUE)
}

# (W'W + pi I)^-1. Where W'W + pi I is well conditioned, from its Cholesky
# factor (fast); otherwise from a QR of [W; sqrt(pi) I], which does not square
# the condition number of W. Without a weight, W must have full rank: that is
# the input's rank check.
regularised_inverse <- function(W, weight, i, labels, f) {
  n <- ncol(W)
  G <- crossprod(W)
  if (weight > 0) diag(G) <- diag(G) + weight
  R <- tryCatch(chol(G), error = function(e) NULL)
  if (!is.null(R) && rcond(R, triangular = TRUE) >= cholesky_rcond) return(chol2inv(R))
  regularised_inverse_qr(W, weight, i, labels, f)
}

# Reciprocal condition (LAPACK's 1-norm estimate, pessimistic by up to a
# factor n) of the Cholesky factor from which its inverse is trusted; below
# it the QR is used. Rows of an orthonormal Q, as W is, are rarely worse.
cholesky_rcond <- 1e-4

regularised_inverse_qr <- function(W, weight, i, labels, f) {
  n <- ncol(W)
  C <- if (weight > 0) rbind(W, diag(sqrt(weight), n)) else W
  if (nrow(C) == 0L) input_rank_error(i, 0L, n, labels)
  # Columns scaled by powers of two first: an input far smaller than the
  # others has tiny W, whose squares would underflow.
  s <- scaled_qr(C)
  if (weight == 0 && s$rank < n) deficient_block_error(i, s$rank, n, labels, f)
  back <- order(s$q$pivot)
  chol2inv(s$R)[back, back, drop = FALSE] / outer(s$scale, s$scale)
}

# W_i without full rank: the input itself is rank-deficient, or it carries
# next to nothing of the stacked data along some direction. A rank-deficient
# input is named first, whichever comes first in `x`.
deficient_block_error <- function(i, rank, n, labels, f) {
  for (j in seq_along(f$pieces)) {
    r <- piece_rank(f$pieces[[j]])
    if (r < n) input_rank_error(j, r, n, labels)
  }
  stop(sprintf(paste0(
    "%s has full rank, but along %d of the %d directions it carries less than 1e-24 of ",
    "the stacked data's share, so its Gram matrix is singular next to the others'; use a ",
    "positive `weight` (e.g. weight = 1) or rescale its columns."),
    input_label(i, labels), n - rank, n), call. = FALSE)
}

# Without a weight, an input far smaller than the others has a Gram matrix
# whose inverse is beyond the range of doubles.
too_small_error <- function(f, weight, labels) {
  size <- vapply(f$W, function(w) if (length(w)) max(abs(w)) else 0, numeric(1L))
  i <- which.min(size)
  stop(sprintf(paste0(
    "%s is too small next to the other inputs: its part of the stacked data ",
    "(largest %.3g) cannot be inverted in double precision; rescale the inputs ",
    "or use a positive `weight`."), input_label(i, labels), size[i]), call. = FALSE)
}

# The classic route: S from calcNormS() of the inputs (regularised:
# [D_i; sqrt(pi) F]) and its non-symmetric eigenproblem, in z coordinates.
gram_eigen <- function(inputs, f, weight) {
  # The rank check of the orthogonal route, so both refuse the same inputs.
  if (weight == 0) {
    for (i in seq_along(f$W)) regularised_inverse(f$W[[i]], 0, i, inputs$labels, f)
  }
  dense <- lapply(seq_along(inputs$mats), function(i) {
    read_rows(inputs$mats[[i]], seq_len(nrow(inputs$mats[[i]])), inputs$cols[[i]])
  })
  n <- ncol(f$R)
  if (weight > 0) {
    Fm <- sqrt(weight) * factor_matrix(f)
    dense <- lapply(dense, function(d) rbind(d, Fm))
  }
  S <- gram_s(unname(dense), n)
  rm(dense)
  e <- real_eigen(S)
  check_gram_range(e$values, length(inputs$mats), weight)
  Z <- factor_t_solve(f, e$vectors)
  Z <- Z / rep(col_norms(Z), each = n)
  # T = F^-T S F', with S F' = (F S')'.
  T <- factor_t_solve(f, t(factor_times(f, t(S))))
  list(values = e$values, Z = Z, T = T, S = S, symmetric = FALSE)
}

# eigen() of a non-symmetric matrix, real parts kept: imaginary parts up to
# sqrt(eps) times the largest |eigenvalue| are rounding, larger ones a warning.
real_eigen <- function(S) {
  e <- eigen(S)
  if (is.complex(e$values)) {
    im <- max(abs(Im(e$values)))
    if (im > sqrt(.Machine$double.eps) * max(Mod(e$values))) {
      warning(sprintf(paste0(
        "S has eigenvalues with non-negligible imaginary parts (largest %.3g, ",
        "largest |eigenvalue| %.3g); only the real parts are kept, so the ",
        "result may be inaccurate. The inputs may be nearly rank-deficient."),
        im, max(Mod(e$values))), call. = FALSE)
    }
    e$values <- Re(e$values)
    e$vectors <- Re(e$vectors)
  }
  e
}

# calcNormS() for the classic route. Its failures (a Gram matrix singular in
# double precision, where the orthogonal route is not) are raised as this
# package's own, naming the setting that leads to them; the native console
# line goes into the message.
gram_s <- function(dense, n) {
  S <- NULL
  failure <- NULL
  utils::capture.output(type = "message", S <- tryCatch(calcNormS(dense, n), error = function(e) {
    failure <<- conditionMessage(e)
    NULL
  }))
  if (is.null(failure) && !all(is.finite(S))) {
    failure <- "S has infinite or missing values (a Gram matrix over- or underflows)"
  }
  if (!is.null(failure)) {
    stop(sprintf(paste0(
      "`method = \"gram\"` failed: %s. The Gram matrices D_i'D_i of the inputs ",
      "square their condition numbers; `method = \"orthogonal\"` does not form them."),
      failure), call. = FALSE)
  }
  S
}

# The eigenvalues lie in [1, lambda_max] in exact arithmetic; the classic
# route's rounding, which grows with the square of the condition numbers, can
# take them far outside.
check_gram_range <- function(values, N, weight) {
  slack <- sqrt(.Machine$double.eps) * max(1, abs(values))
  if (any(values < 1 - slack) || any(values > lambda_max_of(N, weight) + slack)) {
    warning(sprintf(paste0(
      "The eigenvalues of S range from %.3g to %.3g, outside [1, %.3g] where they lie in exact ",
      "arithmetic: `method = \"gram\"` lost accuracy to the squared condition numbers of the ",
      "inputs; `method = \"orthogonal\"` does not square them."),
      min(values), max(values), lambda_max_of(N, weight)), call. = FALSE)
  }
}
