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
  # A task per range of rows, as in the reduction; those of on-disk inputs
  # write their rows to files of their own (disk-output.R).
  jobs <- range_jobs(inputs$items[reduced], settings$ranges[reduced])
  jobs <- lapply(jobs, function(job) {
    u_pass_job(job, f, coef[[reduced[job$index]]], comp,
               path = if (u_on_disk(job$m)) u_file(settings$u_dir, job$label))
  })
  paths <- unlist(lapply(jobs, `[[`, "path"))
  done <- FALSE
  on.exit(if (!done) unlink(paths))
  passed <- run_jobs(workers, jobs, in_range(u_pass), size = settings$size, what = "computing U of")
  index <- reduced[vapply(jobs, function(job) job$input$index, integer(1L))]
  u <- vector("list", length(f$W))
  for (i in which(f$raw)) {
    # W_i has the kept rows only.
    u[[i]] <- rows_back(f$W[[i]] %*% coef[[i]], f$omitted[[i]], nrow(inputs$items[[i]]$m))
    dimnames(u[[i]]) <- list(rownames(inputs$items[[i]]$m), comp)
    if (u_on_disk(inputs$items[[i]]$m)) {
      path <- u_file(settings$u_dir, inputs$labels[i])
      paths <- c(paths, path)
      u[[i]] <- bind_u_parts(list(write_u(u[[i]], path)), dimnames(u[[i]]))
    }
  }
  for (i in reduced) {
    u[[i]] <- bind_u_parts(passed[index == i], list(rownames(inputs$items[[i]]$m), comp))
    passed[index == i] <- list(NULL)
  }
  done <- TRUE
  names(u) <- inputs$labels
  u
}

# What a pass for (D F^-1) coef needs: the input, its columns read in the
# order of F's pivoting, and F.
u_pass_job <- function(input, f, coef, comp, path = NULL) {
  input$cols <- (input$cols %||% seq_len(ncol(input$m)))[f$pivot]
  span <- input_span(input)
  rows <- if (!is.null(rownames(input$m))) rownames(input$m)[span[1L]:span[2L]]
  list(input = input, factor = f[c("R", "pivot", "scale")], coef = coef,
       dimnames = list(rows, comp), path = path)
}

# (D F^-1) coef, a block of rows at a time. D F^-1 = D[, pivot] (R
# diag(scale[pivot]))^-1: the pivoting is in the columns read, the scales go
# into R. Where R is well conditioned, one product with R^-1 coef; otherwise
# the triangular solve comes first (a transpose and a solve per block), so
# that U_i Sigma_i V' rebuilds D_i to rounding however ill-conditioned the
# data are.
u_pass <- function(job, size, tick = no_tick) {
  rows_times <- factor_rows_times(job$factor, job$coef)
  span <- input_span(job$input)
  sink <- open_sink(job$path, span[2L] - span[1L] + 1L, ncol(job$coef), size)
  block_map(job$input, size, rows_times, ncol(job$coef), job$dimnames, tick, sink = sink)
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
