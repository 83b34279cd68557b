# From the eigenvectors z_k to the components: sigma, order and signs. With
# V = F'Z N^-1 (N the lengths |F'z_k|), B_i = D_i V^-T = Q_i Z^-T N, and for
# orthonormal Z, Z^-T = Z.

# The fields that hold one entry (or column) per component, components last:
# reordered together, so a new one is added here.
component_fields <- c("values", "group", "Z", "dual", "length", "part", "sigma")

# Orders the components (groups by decreasing eigenvalue, within a group by
# decreasing total energy) and signs each v_k so that its entry of largest
# magnitude, the first of them on a tie, is positive. The eigenvalues become
# those of the final basis (groups were re-based): diag(Z^-1 T Z).
orient <- function(eig, f) {
  n <- ncol(eig$Z)
  eig$dual <- eig$dual(eig$Z)
  eig <- with_sigma(eig, f)
  ord <- order(eig$group, -col_norms(eig$sigma))
  eig <- reorder_components(eig, ord)
  v <- factor_t_times(f, eig$Z) / rep(eig$length, each = n)
  flip <- apply(v, 2L, function(x) {
    a <- abs(x)
    x[which(a >= max(a) * (1 - sign_tie_tol))[1L]] < 0
  })
  eig$v <- v * rep(ifelse(flip, -1, 1), each = n)
  eig$Z[, flip] <- -eig$Z[, flip]
  eig$dual[, flip] <- -eig$dual[, flip]
  # The products W_i Zd of with_sigma(), kept for U (left_bases()), have the
  # columns Zd had there: `order` and `sign` take them to the components.
  eig$wz_columns <- list(order = ord, sign = ifelse(flip, -1, 1))
  eig <- far_scaled_sigma(eig, f)
  eig$values <- colSums(eig$dual * (eig$T %*% eig$Z))
  eig
}

# sigma_ik = |W_i zd_k| |F'z_k|, zd_k the columns of Z^-T; `part` holds the
# |W_i zd_k|, one row per input, and `wz$products` the products W_i Zd,
# which give the U_i of inputs stacked as they are (in an environment, so
# that left_bases() lets each go once its U_i is made).
with_sigma <- function(eig, f) {
  eig$length <- col_norms(factor_t_times(f, eig$Z))
  eig$wz <- new.env(parent = emptyenv())
  eig$wz$products <- blocks_times(f$W, eig$dual)
  part <- vapply(eig$wz$products, col_norms, numeric(ncol(eig$Z)))
  dim(part) <- c(ncol(eig$Z), length(f$W))
  eig$part <- t(part)
  eig$sigma <- eig$part * rep(eig$length, each = length(f$W))
  if (!all(is.finite(eig$sigma))) too_large_error("The data of `x`")
  eig
}

# An input whose own columns lie on scales far from the stack's: sigma from
# B_i = D_i V^-T solved with V (for a reduced input, of its factor R_i), kept
# in `far_b` for U. Through F its small columns would carry the stack's
# rounding.
far_scaled_sigma <- function(eig, f) {
  qv <- if (any(f$far)) basis_qr(eig$v)
  eig$far <- !is.null(qv) & f$far # a singular V: through F after all
  if (!any(eig$far)) return(eig)
  eig$far_b <- vector("list", length(f$W))
  for (i in which(eig$far)) {
    X <- f$far_pieces[[i]]
    B <- basis_solve_rows(qv, X)
    through_f <- (f$W[[i]] %*% eig$dual) * rep(eig$length, each = nrow(X))
    if (rebuild_miss(through_f, eig$v, X) <= rebuild_miss(B, eig$v, X)) {
      eig$far[i] <- FALSE
      next
    }
    eig$sigma[i, ] <- col_norms(B)
    eig$part[i, ] <- eig$sigma[i, ] / eig$length
    eig$far_b[[i]] <- B
  }
  if (!all(is.finite(eig$sigma))) too_large_error("The data of `x`")
  eig
}

reorder_components <- function(eig, ord) {
  for (field in component_fields) {
    x <- eig[[field]]
    eig[[field]] <- if (is.null(dim(x))) x[ord] else x[, ord, drop = FALSE]
  }
  eig
}
