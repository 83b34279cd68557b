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
    # The pass reads the input as given; its scale goes into the coefficients.
    eig$dual * rep(inv / if (f$raw[i]) 1 else f$input_scale[i], each = n)
  })
  reduced <- which(!f$raw)
  jobs <- lapply(reduced, function(i) u_pass_job(inputs$items[[i]], f, coef[[i]], comp))
  names(jobs) <- inputs$labels[reduced]
  passed <- run_jobs(workers, jobs, u_pass, size = settings$size, what = "computing U of")
  # Named as they are made: setting names afterwards could copy a large U_i.
  u <- vector("list", length(f$W))
  for (i in which(f$raw)) {
    # W_i has the kept rows only.
    u[[i]] <- rows_back(f$W[[i]] %*% coef[[i]], f$omitted[[i]], nrow(inputs$items[[i]]$m))
    dimnames(u[[i]]) <- list(rownames(inputs$items[[i]]$m), comp)
  }
  u[reduced] <- passed
  names(u) <- inputs$labels
  u
}

# What a pass for (D F^-1) coef needs: the input, its columns read in the
# order of F's pivoting, and F.
u_pass_job <- function(input, f, coef, comp) {
  input$cols <- (input$cols %||% seq_len(ncol(input$m)))[f$pivot]
  list(input = input, factor = f[c("R", "pivot", "scale")], coef = coef,
       dimnames = list(rownames(input$m), comp))
}

# (D F^-1) coef, a block of rows at a time. D F^-1 = D[, pivot] (R
# diag(scale[pivot]))^-1: the pivoting is in the columns read, the scales go
# into R. Where R is well conditioned, one product with R^-1 coef; otherwise
# the triangular solve comes first (a transpose and a solve per block), so
# that U_i Sigma_i V' rebuilds D_i to rounding however ill-conditioned the
# data are.
u_pass <- function(job, size, tick = no_tick) {
  rows_times <- factor_rows_times(job$factor, job$coef)
  block_map(job$input, size, rows_times, ncol(job$coef), job$dimnames, tick)
}

# function(b, rows), (b F^-1) coef for a block b read in pivot order.
factor_rows_times <- function(f, coef) {
  R <- f$R * rep(f$scale[f$pivot], each = nrow(f$R))
  finite <- all(is.finite(R))
  direct <- if (finite && rcond(R, triangular = TRUE) >= product_rcond) backsolve(R, coef)
  if (!is.null(direct)) {
    function(b, rows) b %*% direct
  } else if (finite) {
    function(b, rows) crossprod(backsolve(R, t(b), transpose = TRUE), coef)
  } else {
    # Column scales beyond the range of doubles: the solve in three steps.
    function(b, rows) factor_solve_rows(f, b[, order(f$pivot), drop = FALSE]) %*% coef
  }
}
