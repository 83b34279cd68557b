# From the eigenvectors z_k to the parts of the result: order and signs, then
# v, sigma, U and the rest. With V = F'Z N^-1 (N the lengths |F'z_k|),
# B_i = D_i V^-T = Q_i Z^-T N, and for orthonormal Z, Z^-T = Z.

# Orders the components (groups by decreasing eigenvalue, within a group by
# decreasing total energy) and signs each v_k so that its entry of largest
# magnitude, the first of them on a tie, is positive.
orient <- function(eig, f) {
  n <- ncol(eig$Z)
  eig$dual <- if (eig$symmetric) eig$Z else t(solve(eig$Z))
  eig <- with_sigma(eig, f)
  ord <- order(eig$group, -col_norms(eig$sigma))
  eig <- reorder_components(eig, ord)
  v <- factor_t_times(f, eig$Z) / rep(eig$length, each = n)
  flip <- apply(v, 2L, function(x) {
    a <- abs(x)
    x[which(a >= max(a) * (1 - 1e-8))[1L]] < 0
  })
  eig$v <- v * rep(ifelse(flip, -1, 1), each = n)
  eig$Z[, flip] <- -eig$Z[, flip]
  eig$dual[, flip] <- -eig$dual[, flip]
  eig
}

# sigma_ik = |W_i zd_k| |F'z_k|, zd_k the columns of Z^-T.
with_sigma <- function(eig, f) {
  eig$length <- col_norms(factor_t_times(f, eig$Z))
  eig$part <- vapply(f$W, function(w) col_norms(w %*% eig$dual), numeric(ncol(eig$Z)))
  dim(eig$part) <- c(ncol(eig$Z), length(f$W))
  eig$sigma <- t(eig$part) * rep(eig$length, each = length(f$W))
  if (!all(is.finite(eig$sigma))) too_large_error("The data of `x`")
  eig
}

reorder_components <- function(eig, ord) {
  eig$values <- eig$values[ord]
  eig$group <- eig$group[ord]
  eig$Z <- eig$Z[, ord, drop = FALSE]
  eig$dual <- eig$dual[, ord, drop = FALSE]
  eig$length <- eig$length[ord]
  eig$part <- eig$part[ord, , drop = FALSE]
  eig$sigma <- eig$sigma[, ord, drop = FALSE]
  eig
}

# Eigenvalues of the final basis (groups were re-based): diag(Z^-1 T Z).
basis_values <- function(eig) {
  if (eig$symmetric) colSums(eig$Z * (eig$T %*% eig$Z)) else diag(solve(eig$Z, eig$T %*% eig$Z))
}

# The "hogsvd" object.
assemble <- function(eig, f, inputs, settings) {
  labels <- inputs$labels
  n <- ncol(eig$Z)
  comp <- paste0("C", seq_len(n))
  values <- basis_values(eig)
  sigma <- eig$sigma
  dimnames(sigma) <- list(labels, comp)
  u <- if (settings$u) left_bases(eig, f, inputs, settings, comp) else NULL
  share <- (sigma / rep(col_norms(sigma), each = nrow(sigma)))^2
  common <- abs(values - 1) <= settings$tol
  tops <- apply(share, 2L, which.max)
  isolated <- ifelse(!common & share[cbind(tops, seq_len(n))] >= 1 - settings$tol,
                     labels[tops], NA_character_)
  names(values) <- names(common) <- names(isolated) <- comp
  v <- eig$v
  dimnames(v) <- list(colnames(inputs$mats[[1L]]), comp)
  S <- if (eig$symmetric) factor_t_times(f, t(factor_solve(f, eig$T))) else eig$S
  # What project() needs: B = (D F^-1) Zd N.
  coef <- eig$dual * rep(eig$length, each = n)
  dimnames(coef) <- list(NULL, comp)
  projection <- list(factor = f[c("R", "pivot", "scale")], coef = coef)
  rows <- vapply(inputs$mats, nrow, numeric(1L))
  structure(list(v = v, values = values, sigma = sigma, share = share, u = u, S = S,
                 common = common, isolated = isolated, weight = settings$weight,
                 tol = settings$tol, lambda_max = lambda_max_of(length(labels), settings$weight),
                 method = settings$method, rows = rows, projection = projection),
            class = "hogsvd")
}

# U_i = B_i Sigma_i^-1: for an input stacked as it is, W_i Zd scaled; for a
# reduced one, a second pass over its rows, (D_i F^-1) Zd scaled. The
# triangular solve comes first, so that U_i Sigma_i V' rebuilds D_i to
# rounding however ill-conditioned F is.
left_bases <- function(eig, f, inputs, settings, comp) {
  n <- ncol(eig$Z)
  coef <- lapply(seq_along(f$W), function(i) {
    inv <- ifelse(eig$part[, i] > 0, 1 / eig$part[, i], 0) # a zero column stays zero
    eig$dual * rep(inv, each = n)
  })
  reduced <- which(!f$raw)
  jobs <- lapply(reduced, function(i) {
    list(m = inputs$mats[[i]], cols = inputs$cols[[i]], factor = f[c("R", "pivot", "scale")],
         coef = coef[[i]], dimnames = list(rownames(inputs$mats[[i]]), comp))
  })
  passed <- if (is.null(settings$BPPARAM)) {
    lapply(jobs, u_job, size = settings$size)
  } else {
    on_workers(jobs, u_job, settings$BPPARAM, settings$progress, size = settings$size)
  }
  # Named as they are made: setting names afterwards could copy a large U_i.
  u <- vector("list", length(f$W))
  for (i in which(f$raw)) {
    u[[i]] <- f$W[[i]] %*% coef[[i]]
    dimnames(u[[i]]) <- list(rownames(inputs$mats[[i]]), comp)
  }
  u[reduced] <- passed
  names(u) <- inputs$labels
  u
}

# (D F^-1) coef, a block of rows at a time. With `what`, each block is first
# checked for non-finite values. D F^-1 = D[, pivot] (R diag(scale[pivot]))^-1:
# the pivoting goes into the columns read, the scales into R. Where R is well
# conditioned, one product with R^-1 coef; otherwise the triangular solve
# comes first (a transpose and a solve per block), so that U_i Sigma_i V'
# rebuilds D_i to rounding however ill-conditioned the data are.
u_job <- function(job, size, what = NULL) {
  m <- job$m
  load_class_package(m)
  f <- job$factor
  cols <- (job$cols %||% seq_len(ncol(m)))[f$pivot]
  R <- f$R * rep(f$scale[f$pivot], each = nrow(f$R))
  finite <- all(is.finite(R))
  direct <- if (finite && rcond(R, triangular = TRUE) >= product_rcond) backsolve(R, job$coef)
  out <- matrix(0, nrow(m), ncol(job$coef), dimnames = job$dimnames)
  for (rows in row_blocks(nrow(m), size)) {
    b <- read_rows(m, rows, cols)
    if (!is.null(what)) check_finite(b, what)
    out[rows, ] <- if (!is.null(direct)) {
      b %*% direct
    } else if (finite) {
      crossprod(backsolve(R, t(b), transpose = TRUE), job$coef)
    } else {
      # Column scales beyond the range of doubles: the solve in three steps.
      factor_solve_rows(f, b[, order(f$pivot), drop = FALSE]) %*% job$coef
    }
    cells <- length(b)
    rm(b)
    release_garbage(cells)
  }
  out
}

# Reciprocal condition of R from which the U pass multiplies by R^-1 coef
# instead of solving: the rebuilt inputs then stay within about 1e-13.
product_rcond <- 1e-3
