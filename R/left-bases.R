# The left bases U_i = B_i Sigma_i^-1, and the pass over the rows that forms
# B = (D F^-1) C for a reduced input or for project().

# For an input stacked as it is, W_i Zd scaled; for a reduced one, a second
# pass over its rows, where `workers` says. The triangular solve comes first,
# so that U_i Sigma_i V' rebuilds D_i to rounding however ill-conditioned F
# is. An input whose own columns lie on scales far from the stack's goes
# through V instead (orient.R), its columns then made of unit length.
left_bases <- function(eig, f, inputs, settings, workers, comp, defined) {
  n <- settings$n
  coef <- lapply(seq_along(f$W), function(i) {
    inv <- ifelse(eig$part[i, ] > 0, 1 / eig$part[i, ], 0) # a zero column stays zero
    # The pass reads the input as given; its scale goes into the coefficients.
    eig$dual * rep(inv / if (f$raw[i]) 1 else f$input_scale[i], each = n)
  })
  reduced <- which(!f$raw)
  job_of <- function(job) {
    i <- reduced[job$index]
    basis <- if (eig$far[i]) list(v = eig$v, scale = 1 / eig$sigma[i, ], always = TRUE)
    u_pass_job(job, f, coef[[i]], comp, path = if (u_on_disk(job$m)) u_file(settings$u_dir, job$label),
               basis = basis)
  }
  pass <- u_passes(inputs$items[reduced], settings$ranges[reduced], workers, job_of, settings$size,
                   "computing U of", comp, norms = eig$far[reduced])
  paths <- pass$paths
  done <- FALSE
  on.exit(if (!done) unlink(paths))
  u <- vector("list", length(f$W))
  for (i in which(f$raw)) {
    m <- inputs$items[[i]]$m
    path <- if (u_on_disk(m)) u_file(settings$u_dir, inputs$labels[i])
    paths <- c(paths, path)
    u[[i]] <- raw_left_basis(eig, f, i, m, comp, defined[i, ], path)
  }
  for (j in seq_along(reduced)) {
    i <- reduced[j]
    out <- pass$items[[j]]
    pass$items[j] <- list(NULL)
    if (eig$far[i]) out$u <- unit_columns(out$u, col_norms(out$norms))
    u[[i]] <- na_columns(out$u, defined[i, ])
  }
  done <- TRUE
  names(u) <- inputs$labels
  u
}

# The pass over the rows of `items` (ranges `ranges`) that forms
# (D F^-1) coef, for U of reduced inputs and for project(): a task per group
# of ranges, as in the reduction, each made by `job_of()` (u_pass_job()),
# run where `workers` says; those of on-disk inputs write their rows to files
# of their own (disk-output.R). Returns per item its rows bound together,
# `u`, and, where `norms` asks, the lengths of the columns of each range,
# `norms`; and the files written, `paths` (removed if the pass fails).
u_passes <- function(items, ranges, workers, job_of, size, what, comp, norms = FALSE) {
  jobs <- lapply(range_jobs(items, ranges, worker_count(workers)), job_of)
  paths <- unlist(lapply(jobs, `[[`, "path"))
  done <- FALSE
  on.exit(if (!done) unlink(paths))
  passed <- run_jobs(workers, jobs, u_pass, size = size, what = what)
  index <- vapply(jobs, function(job) job$input$index, integer(1L))
  norms <- rep_len(norms, length(items))
  out <- vector("list", length(items))
  for (j in seq_along(items)) {
    parts <- passed[index == j]
    passed[index == j] <- list(NULL)
    out[[j]] <- list(u = bind_u_parts(parts, list(rownames(items[[j]]$m), comp)),
                     norms = if (norms[j]) do.call(rbind, lapply(parts, part_norms)))
  }
  done <- TRUE
  list(items = out, paths = paths)
}

# U_i of input i, stacked as it is (matrix `m`), written to `path` if given.
# Scaled by its own column lengths: of unit length to rounding also where
# sigma is small next to the input's largest. W_i has the kept rows only.
# W_i Zd, formed for sigma, has the lengths `part` once its columns are
# ordered and signed as the components.
raw_left_basis <- function(eig, f, i, m, comp, defined, path) {
  B <- if (eig$far[i]) unit_columns(eig$far_b[[i]]) else
    signed_unit_columns(eig$wz$products[[i]], eig$part[i, ], eig$wz_columns)
  eig$wz$products[i] <- list(NULL) # an environment: the product goes now
  u <- rows_back(na_columns(B, defined), f$omitted[[i]], nrow(m))
  dimnames(u) <- list(rownames(m), comp)
  if (is.null(path)) u else bind_u_parts(list(write_u(u, path)), dimnames(u))
}

# Whether U_i[, k] is defined: sigma_ik above the rank tolerance times the
# scale of the rounding the input's rows carry, the stack's largest (`top`,
# the fit's largest sigma) or, for an input further than 2^unsorted_row_bits
# below it (its rows sorted apart in the stacked QR), its own largest sigma
# times that. Below it the input carries nothing of the component to
# rounding, and the column would be rounding divided by rounding. One row of
# `sigma` per input, or a vector for one data set.
u_defined_of <- function(sigma, top = max(sigma)) {
  own <- if (is.matrix(sigma)) apply(sigma, 1L, max) else max(sigma)
  sigma > rank_tol * pmin(top, 2^unsorted_row_bits * own)
}

# U with its undefined columns NA, each a whole column; one on disk gets them
# as it is read.
na_columns <- function(u, defined) {
  if (!all(defined)) u[, !defined] <- NA_real_
  u
}

# The columns of `u` divided by their lengths `len` (a zero column stays
# zero); one on disk is divided as it is read.
unit_columns <- function(u, len = col_norms(u)) {
  inv <- ifelse(len > 0, 1 / len, 0)
  if (is.matrix(u)) u * rep(inv, each = nrow(u)) else t(t(u) * inv)
}

# unit_columns() of u's columns in the components' order, with their signs
# (`columns` as orient() keeps them), for lengths `len` in that order.
signed_unit_columns <- function(u, len, columns) {
  ord <- columns$order
  if (!identical(ord, seq_len(ncol(u)))) u <- u[, ord, drop = FALSE]
  u * each_row(ifelse(len > 0, columns$sign / len, 0), nrow(u))
}

# What a pass for (D F^-1) coef needs: the input, its columns read in the
# order of F's pivoting, and F; with `path`, the file its rows go to; with
# `basis` (list(v, scale, always)), blocks whose own columns lie on scales
# far from F's (all blocks with `always`) give D V^-T diag(scale) instead,
# the same in exact arithmetic.
u_pass_job <- function(input, f, coef, comp, path = NULL, basis = NULL) {
  input$cols <- (input$cols %||% seq_len(ncol(input$m)))[f$pivot]
  span <- input_span(input)
  rows <- if (!is.null(rownames(input$m))) rownames(input$m)[span[1L]:span[2L]]
  list(input = input, factor = f[c("R", "pivot", "scale")], coef = coef,
       dimnames = list(rows, comp), path = path, basis = basis)
}

# (D F^-1) coef, a block of rows at a time, into a matrix or the job's file.
u_pass <- function(job, size, tick = no_tick) {
  fill <- basis_rows_times(job, factor_rows_times(job$factor, job$coef))
  span <- input_span(job$input)
  sink <- open_sink(job$path, span[2L] - span[1L] + 1L, ncol(job$coef), size)
  block_map(job$input, size, fill, ncol(job$coef), job$dimnames, tick, sink = sink)
}

# The job's function(b, rows): through F (`rows_times`), or through its
# basis V where the block's own column scales are far from F's and that
# rebuilds the block better.
basis_rows_times <- function(job, rows_times) {
  basis <- job$basis
  qv <- if (!is.null(basis)) basis_qr(basis$v)
  if (is.null(qv)) return(rows_times)
  f <- job$factor
  read_scale <- f$scale[f$pivot] # the columns come in pivot order
  back <- order(f$pivot)
  scale <- ifelse(is.finite(basis$scale), basis$scale, 0) # a zero column stays zero
  v_read <- basis$v[f$pivot, , drop = FALSE]
  function(b, rows) {
    through_v <- function() basis_solve_rows(qv, b[, back, drop = FALSE]) * rep(scale, each = nrow(b))
    if (basis$always) return(through_v())
    if (!far_scaled(col_scales(b), read_scale)) return(rows_times(b, rows))
    # New data: through V only where that rebuilds the block better.
    by_f <- rows_times(b, rows)
    by_v <- through_v()
    if (rebuild_miss(by_v, v_read, b) < rebuild_miss(by_f, v_read, b)) by_v else by_f
  }
}

# (D F^-1) coef, written out: D F^-1 = D[, pivot] (R diag(scale[pivot]))^-1,
# the pivoting in the columns read, the scales in R. Where R is well
# conditioned, one product with R^-1 coef; otherwise the triangular solve
# comes first (a transpose and a solve per block), so that U_i Sigma_i V'
# rebuilds D_i to rounding however ill-conditioned the data are.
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
