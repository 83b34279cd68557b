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

# F^-1 X
factor_solve <- function(f, X) {
  Y <- backsolve(f$R, X)
  out <- Y
  out[f$pivot, ] <- Y
  out / f$scale
}

# F^-T X
factor_t_solve <- function(f, X) {
  backsolve(f$R, (X / f$scale)[f$pivot, , drop = FALSE], transpose = TRUE)
}

# B F^-1, for the rows B of an input.
factor_solve_rows <- function(f, B) t(factor_t_solve(f, t(B)))

# Column lengths without over- or underflow of the squares.
col_norms <- function(X) {
  top <- if (nrow(X)) apply(abs(X), 2L, max) else rep(0, ncol(X))
  top[top == 0] <- 1
  top * sqrt(colSums((X / rep(top, each = nrow(X)))^2))
}
