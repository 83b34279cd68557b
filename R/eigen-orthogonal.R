# The eigenproblem of the decomposition by the orthogonal route, in the
# coordinates z of the stacked factor F (v is proportional to F'z).
#
# Both routes (this file and eigen-gram.R) return the same shape: `values`
# and eigenvectors `Z` in z coordinates, T = F^-T S F' and S, `space(Z, k,
# lambda)`, an orthonormal basis of the space of the eigenvalues `k` (sorted
# decreasing, with their values `lambda`), and
# `dual(Z)`, the columns of Z^-T. This route's `orthonormal` says that Z
# is, so that rebase_groups() may refine and re-orthogonalise its columns.

# The symmetric T = ((1 + N pi) sum_i (G_i + pi I)^-1 - N I) / (N (N - 1)),
# which has the eigenvalues of S, and its orthonormal eigenvectors.
orthogonal_eigen <- function(f, inputs, settings) {
  N <- settings$N
  n <- settings$n
  T_z <- ((1 + N * settings$weight) * f$inverse_sum - diag(N, n)) / (N * (N - 1))
  T_z <- (T_z + t(T_z)) / 2
  if (!all(is.finite(T_z))) {
    # Without a weight, an input far smaller than the others: its Gram
    # matrix's inverse is beyond the range of doubles.
    size <- vapply(f$W, function(w) if (length(w)) max(abs(w)) else 0, numeric(1L))
    not_invertible_error(inputs$items[[which.min(size)]]$subject, min(size))
  }
  e <- eigen(T_z, symmetric = TRUE)
  S <- factor_similar(f, T_z)
  if (!all(is.finite(S))) s_range_warning(S)
  list(values = e$values, Z = e$vectors, T = T_z, S = S, orthonormal = TRUE,
       space = function(Z, k, lambda) Z[, k, drop = FALSE],
       dual = function(Z) Z)
}
