# The eigenproblem of the decomposition by the orthogonal route, in the
# coordinates z of the stacked factor F (v is proportional to F'z), and the
# object every eigen step passes on.
#
# Both routes (this file and eigen-gram.R) return new_eigen_step() with
# `values` and eigenvectors `Z` in z coordinates, T = F^-T S F' and S,
# `space(Z, k, lambda)`, an orthonormal basis of the space of the eigenvalues
# `k` (sorted decreasing, with their values `lambda`), and `dual_of(Z)`, the
# columns of Z^-T. This route's `orthonormal` says that Z is, so that
# rebase_groups() may refine and re-orthogonalise its columns.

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
  new_eigen_step(values = e$values, Z = e$vectors, T_z = T_z, S = S, orthonormal = TRUE,
                 space = function(Z, k, lambda) Z[, k, drop = FALSE],
                 dual_of = function(Z) Z)
}

# The shape of every field of the eigen step's result: one entry per
# component ("component"), a column per component of n rows ("column"), a
# row per input and a column per component ("input row"), n x n ("square"),
# or of the kind named. rebase_groups() adds `group`; orient() the duals,
# sigma and what U needs. Components are reordered over the first three
# kinds together (component_fields).
eigen_fields <- c(values = "component", group = "component", length = "component",
                  Z = "column", dual = "column", v = "column", part = "input row",
                  sigma = "input row", T_z = "square", S = "square", orthonormal = "flag",
                  space = "function", dual_of = "function", wz = "environment",
                  wz_columns = "list", far = "input", far_b = "list")

component_fields <- names(eigen_fields)[eigen_fields %in% c("component", "column", "input row")]

# Every field at once; those a later step fills are NULL until then.
new_eigen_step <- function(values, Z, T_z, S, space, dual_of, orthonormal = FALSE, group = NULL,
                           length = NULL, dual = NULL, v = NULL, part = NULL, sigma = NULL,
                           wz = NULL, wz_columns = NULL, far = NULL, far_b = NULL) {
  validate_eigen_step(structure(
    list(values = values, group = group, length = length, Z = Z, dual = dual, v = v, part = part,
         sigma = sigma, T_z = T_z, S = S, orthonormal = orthonormal, space = space, dual_of = dual_of,
         wz = wz, wz_columns = wz_columns, far = far, far_b = far_b),
    class = "tarnwick_eigen_step"))
}

validate_eigen_step <- function(eig) {
  n <- length(eig$values)
  N <- nrow(eig$part) %||% length(eig$far)
  fits <- function(x, kind) {
    is.null(x) || switch(kind,
      component = is.numeric(x) && length(x) == n && is.null(dim(x)),
      column = , square = is.double(x) && identical(dim(x), c(n, n)),
      "input row" = is.double(x) && identical(dim(x), c(N, n)),
      flag = is.logical(x) && length(x) == 1L && !is.na(x),
      "function" = is.function(x), environment = is.environment(x), list = is.list(x),
      input = is.logical(x) && length(x) == N)
  }
  ok <- identical(names(eig), names(eigen_fields)) && is.double(eig$values) &&
    !is.null(eig$Z) && all(mapply(fits, unclass(eig), eigen_fields))
  check_internal(eig, ok, "eigen step")
}
