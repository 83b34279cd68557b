# The left bases U_i = B_i Sigma_i^-1, and the pass over the rows that forms
# B = (D F^-1) C for a reduced input or for project().

# For an input stacked as it is, W_i Zd scaled; for a reduced one, a second
# pass over its rows, where `workers` says. The triangular solve comes first,
# so that U_i Sigma_i V' rebuilds D_i to rounding however ill-conditioned F
# is.
left_bases <- function(eig, f, inputs, settings, workers, comp) {
  n <- settings$n
  coef <- lapply(seq_along(f$W), function(i) {
    inv <- ifelse(eig$part[i, ] > 0, 1 / eig$part[i, ], 0) # a zero column stays zero
    eig$dual * rep(inv, each = n)
  })
  reduced <- which(!f$raw)
  jobs <- lapply(reduced, function(i) {
    # Far from the stack's column scales: through V, as its sigma (orient.R).
    basis <- if (eig$far[i]) list(v = eig$v, scale = 1 / eig$sigma[i, ], always = TRUE)
    job <- u_pass_job(inputs$items[[i]], f, coef[[i]], comp, basis)
    job$unit <- !is.null(basis)
    job
  })
  names(jobs) <- inputs$labels[reduced]
  passed <- run_jobs(workers, jobs, u_pass, size = settings$size, what = "computing U of")
  # Named as they are made: setting names afterwards could copy a large U_i.
  u <- vector("list", length(f$W))
  raw <- which(f$raw)
  through_f <- blocks_times(f$W[raw], eig$dual)
  for (k in seq_along(raw)) {
    i <- raw[k]
    # Scaled by its own column lengths: of unit length to rounding also where
    # sigma is small next to the input's largest.
    B <- if (eig$far[i]) eig$far_b[[i]] else through_f[[k]]
    through_f[k] <- list(NULL)
    len <- col_norms(B)
    u[[i]] <- B * rep(ifelse(len > 0, 1 / len, 0), each = nrow(B))
    dimnames(u[[i]]) <- list(rownames(inputs$items[[i]]$m), comp)
  }
  u[reduced] <- passed
  names(u) <- inputs$labels
  u
}

# What a pass for (D F^-1) coef needs: the input, its columns read in the
# order of F's pivoting, and F; with `basis` (list(v, scale, always)), blocks
# whose own columns lie on scales far from F's (all blocks with `always`)
# give D V^-T diag(scale) instead, the same in exact arithmetic.
u_pass_job <- function(input, f, coef, comp, basis = NULL) {
  input$cols <- (input$cols %||% seq_len(ncol(input$m)))[f$pivot]
  list(input = input, factor = f[c("R", "pivot", "scale")], coef = coef,
       dimnames = list(rownames(input$m), comp), basis = basis)
}

# (D F^-1) coef, a block of rows at a time. D F^-1 = D[, pivot] (R
# diag(scale[pivot]))^-1: the pivoting is in the columns read, the scales go
# into R. Where R is well conditioned, one product with R^-1 coef; otherwise
# the triangular solve comes first (a transpose and a solve per block), so
# that U_i Sigma_i V' rebuilds D_i to rounding however ill-conditioned the
# data are.
u_pass <- function(job, size, tick = no_tick) {
  f <- job$factor
  R <- f$R * rep(f$scale[f$pivot], each = nrow(f$R))
  finite <- all(is.finite(R))
  direct <- if (finite && rcond(R, triangular = TRUE) >= product_rcond) backsolve(R, job$coef)
  rows_times <- if (!is.null(direct)) {
    function(b, rows) b %*% direct
  } else if (finite) {
    function(b, rows) crossprod(backsolve(R, t(b), transpose = TRUE), job$coef)
  } else {
    # Column scales beyond the range of doubles: the solve in three steps.
    function(b, rows) factor_solve_rows(f, b[, order(f$pivot), drop = FALSE]) %*% job$coef
  }
  basis <- job$basis
  qv <- if (!is.null(basis)) basis_qr(basis$v)
  fill <- if (is.null(qv)) rows_times else {
    read_scale <- f$scale[f$pivot] # the columns come in pivot order
    back <- order(f$pivot)
    scale <- ifelse(is.finite(basis$scale), basis$scale, 0) # a zero column stays zero
    v_read <- basis$v[f$pivot, , drop = FALSE]
    function(b, rows) {
      if (basis$always) return(basis_solve_rows(qv, b[, back, drop = FALSE]) * rep(scale, each = nrow(b)))
      if (!far_scaled(col_scales(b), read_scale)) return(rows_times(b, rows))
      # New data: through V only where that rebuilds the block better.
      through_f <- rows_times(b, rows)
      through_v <- basis_solve_rows(qv, b[, back, drop = FALSE]) * rep(scale, each = nrow(b))
      if (rebuild_miss(through_v, v_read, b) < rebuild_miss(through_f, v_read, b)) through_v else through_f
    }
  }
  B <- block_map(job$input, size, fill, ncol(job$coef), job$dimnames, tick)
  if (isTRUE(job$unit)) {
    # Through V: columns made of unit length, in place and one at a time
    # (they are of about unit length already, so their squares cannot
    # overflow). The solves with D_i and with its factor R_i, for sigma, can
    # differ beyond rounding where sigma is small next to the input's largest.
    for (k in seq_len(ncol(B))) {
      len <- sqrt(sum(B[, k]^2))
      if (len > 0) B[, k] <- B[, k] / len
    }
  }
  B
}
