# Products with the stacked factor F = R P' C of stack_factor() (every input is
# D_i = Q_i F) and with its inverse, by triangular solves, without forming F
# or an inverse.

# F' X
factor_t_times <- function(f, X) {
  Y <- crossprod(f$R, X)
  out <- Y
  out[f$pivot, ] <- Y
  out * f$scale
}

# F X
factor_times <- function(f, X) {
  f$R %*% (X * f$scale)[f$pivot, , drop = FALSE]
}

# F^-T X
factor_t_solve <- function(f, X) {
  backsolve(f$R, (X / f$scale)[f$pivot, , drop = FALSE], transpose = TRUE)
}

# B F^-1, for the rows B of an input.
factor_solve_rows <- function(f, B) t(factor_t_solve(f, t(B)))

# rep(x, each = rows), the entries of x for the columns of a matrix of
# `rows` rows (rep.int measured about twice as fast).
each_row <- function(x, rows) rep.int(x, rep.int(rows, length(x)))

# Column lengths without over- or underflow of the squares: from the plain
# sums of squares where they are safely in range (one pass, no copies beyond
# the squares), else with each column scaled by its largest magnitude.
col_norms <- function(X) {
  ss <- colSums(X^2)
  redo <- !(is.finite(ss) & ss > safe_square_min)
  if (!any(redo)) return(sqrt(ss))
  Y <- X[, redo, drop = FALSE]
  top <- if (nrow(Y)) apply(abs(Y), 2L, max) else rep(0, ncol(Y))
  top[top == 0] <- 1
  out <- sqrt(ss)
  out[redo] <- top * sqrt(colSums((Y / rep(top, each = nrow(Y)))^2))
  out
}

# Inputs whose own columns lie on scales far from the stack's. Products with
# F^-1 keep rounding relative to the stacked columns, so such an input's
# small columns would be rebuilt from terms of the stack's size; B = D V^-T
# solved with V itself (unit columns, the basis the result is rebuilt from)
# keeps the input's own relative accuracy.

# Power-of-two column scales of `a` as log2 (as power_of_two_scales()), and
# which columns are not zero; `top` its colSums(abs(a)) where known.
col_scales <- function(a, top = colSums(abs(a))) {
  huge <- !is.finite(top)
  if (any(huge)) top[huge] <- apply(abs(a[, huge, drop = FALSE]), 2L, max)
  list(log2 = ifelse(top > 0, round(log2(top)), 0), nonzero = top > 0)
}

# Whether rounding relative to the stacked columns, of scales `scale`, would
# exceed own_scale_bits of an input's own size (columns of scales `s`, from
# col_scales()): through F every column is rebuilt to rounding of the
# largest stacked column times the input's largest share of a stacked column,
# against its own largest column. An input that is a uniform share of the
# stack, or small next to it, loses nothing.
far_scaled <- function(s, scale) {
  own <- s$log2[s$nonzero]
  length(own) > 0L &&
    max(own - log2(scale[s$nonzero])) + max(log2(scale)) - max(own) > own_scale_bits
}

# A pivoted QR of V with its rows in decreasing size (V's rows lie on the
# scales of the data's columns, and it can be graded both ways): stable row
# by row, as the stacked QR. NULL where its triangular factor is singular in
# double precision.
basis_qr <- function(v) {
  rows <- order(apply(abs(v), 1L, max), decreasing = TRUE)
  q <- qr(v[rows, , drop = FALSE], LAPACK = TRUE)
  d <- diag(qr.R(q))
  if (!all(is.finite(d) & d != 0)) return(NULL)
  list(q = q, rows = rows)
}

# B V' = X solved for B with basis_qr(V): B V' then rebuilds each column of X
# to rounding relative to the terms |B| |V'| it sums.
basis_solve_rows <- function(qv, X) t(qr.coef(qv$q, t(X[, qv$rows, drop = FALSE])))

# How far B V' misses X, relative to X's size or the terms it sums, whichever
# is larger: what decides between the routes through F and through V, since
# a V far from orthogonal can lose more than F's column scales.
rebuild_miss <- function(B, v, X) {
  size <- max(abs(X), abs(B) %*% t(abs(v)))
  if (size == 0) 0 else max(abs(tcrossprod(B, v) - X)) / size
}

# F' X F^-T for F = R P' C: R' X R^-T first (R's columns are of comparable
# size), the power-of-two scales C last, entry by entry in two exact steps,
# so that an entry is finite wherever it is representable.
factor_similar <- function(f, X) {
  M <- crossprod(f$R, t(backsolve(f$R, X)))
  out <- M
  out[f$pivot, f$pivot] <- M
  e <- round(log2(f$scale))
  d <- outer(e, e, `-`)
  half <- trunc(d / 2)
  out * 2^half * 2^(d - half)
}
