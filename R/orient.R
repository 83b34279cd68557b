# From the eigenvectors z_k to the components: sigma, order and signs. With
# V = F'Z N^-1 (N the lengths |F'z_k|), B_i = D_i V^-T = Q_i Z^-T N, and for
# orthonormal Z, Z^-T = Z.

# Orders the components (groups by decreasing eigenvalue, within a group by
# decreasing total energy) and signs each v_k so that its entry of largest
# magnitude, the first of them on a tie, is positive. The eigenvalues become
# those of the final basis (groups were re-based): diag(Z^-1 T Z). For
# centred rows, v stays in the coordinates of `basis` (the ones vector's
# complement), signed as the v = basis v it stands for.
orient <- function(eig, f, basis = NULL) {
  n <- ncol(eig$Z)
  eig <- with_sigma(revise(eig, new_eigen_step, dual = eig$dual_of(eig$Z)), f)
  ord <- order(eig$group, -col_norms(eig$sigma))
  eig <- reorder_components(eig, ord)
  v <- factor_t_times(f, eig$Z) / rep(eig$length, each = n)
  flip <- apply(if (is.null(basis)) v else basis %*% v, 2L, function(x) {
    a <- abs(x)
    x[which(a >= max(a) * (1 - sign_tie_tol))[1L]] < 0
  })
  sign <- ifelse(flip, -1, 1)
  Z <- eig$Z
  Z[, flip] <- -Z[, flip]
  dual <- eig$dual
  dual[, flip] <- -dual[, flip]
  # The products W_i Zd of with_sigma(), kept for U (left_bases()), have the
  # columns Zd had there: `order` and `sign` take them to the components.
  eig <- revise(eig, new_eigen_step, v = v * rep(sign, each = n), Z = Z, dual = dual,
                wz_columns = list(order = ord, sign = sign))
  eig <- far_scaled_sigma(eig, f)
  revise(eig, new_eigen_step, values = colSums(eig$dual * (eig$T_z %*% eig$Z)))
}

# sigma_ik = |W_i zd_k| |F'z_k|, zd_k the columns of Z^-T; `part` holds the
# |W_i zd_k|, one row per input, and `wz$products` the products W_i Zd,
# which give the U_i of inputs stacked as they are (in an environment, so
# that left_bases() lets each go once its U_i is made). A product per block:
# measured (bench/hogsvd.R, shapes), blocks stacked up to fuse_mb were no
# faster with a threaded BLAS, whose product of one 400 x 300 block already
# uses its cores, and the stacking and splitting of the rows cost more than
# the products of many small blocks.
with_sigma <- function(eig, f) {
  lengths <- col_norms(factor_t_times(f, eig$Z))
  wz <- new.env(parent = emptyenv())
  wz$products <- lapply(f$W, `%*%`, eig$dual)
  part <- vapply(wz$products, col_norms, numeric(ncol(eig$Z)))
  dim(part) <- c(ncol(eig$Z), length(f$W))
  part <- t(part)
  sigma <- part * rep(lengths, each = length(f$W))
  if (!all(is.finite(sigma))) too_large_error("The data of `x`")
  revise(eig, new_eigen_step, length = lengths, wz = wz, part = part, sigma = sigma)
}

# An input whose own columns lie on scales far from the stack's: sigma from
# B_i = D_i V^-T solved with V (for a reduced input, of its factor R_i), kept
# in `far_b` for U. Through F its small columns would carry the stack's
# rounding.
far_scaled_sigma <- function(eig, f) {
  qv <- if (any(f$far)) basis_qr(eig$v)
  far <- !is.null(qv) & f$far # a singular V: through F after all
  if (!any(far)) return(revise(eig, new_eigen_step, far = far))
  sigma <- eig$sigma
  part <- eig$part
  far_b <- vector("list", length(f$W))
  for (i in which(far)) {
    X <- f$far_pieces[[i]]
    B <- basis_solve_rows(qv, X)
    through_f <- (f$W[[i]] %*% eig$dual) * rep(eig$length, each = nrow(X))
    if (rebuild_miss(through_f, eig$v, X) <= rebuild_miss(B, eig$v, X)) {
      far[i] <- FALSE
      next
    }
    sigma[i, ] <- col_norms(B)
    part[i, ] <- sigma[i, ] / eig$length
    far_b[[i]] <- B
  }
  if (!all(is.finite(sigma))) too_large_error("The data of `x`")
  revise(eig, new_eigen_step, far = far, sigma = sigma, part = part, far_b = far_b)
}

reorder_components <- function(eig, ord) {
  fields <- lapply(unclass(eig)[component_fields], function(x) {
    if (is.null(dim(x))) x[ord] else x[, ord, drop = FALSE]
  })
  do.call(revise, c(list(eig, new_eigen_step), fields))
}
