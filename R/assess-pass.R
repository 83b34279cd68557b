# The passes of assess() over the data. In the coordinates of the fit's
# stacked factor F, input i's Gram matrix is G_i = sum_r y_r y_r' over its
# rows, y_r = d_r F^-1 / c_i; a bootstrap replicate weights the rows, a null
# replicate re-assigns them to inputs, a noise replicate permutes each row's
# values across the columns; so each is a sum of one BLAS-3 product per
# block and replicate, and no QR of the data is needed. The rows are cut
# into chunks that depend only on the data's shape; each chunk has its own
# random streams, so the replicates do not depend on the jobs, the batches
# of replicates or the back end that runs them.

# Rows per chunk: about assess_chunk_cells values, at least assess_min_chunk.
chunk_rows <- function(n) max(assess_min_chunk, ceiling(assess_chunk_cells / n))

# The chunks of the inputs' rows, units of the plan of rows (engine-rows.R)
# of one block of `size` rows each, the last of an input perhaps shorter,
# and the jobs of a pass: ranges of whole chunks of one input each, about
# assess_jobs in all, shared among the inputs by their rows. A job's
# `chunks` are the numbers of its chunks among all inputs' chunks.
assess_plan <- function(items, n) {
  size <- chunk_rows(n)
  rows <- vapply(items, function(h) nrow(h$m), integer(1L))
  units <- row_units(rows, size, tail = TRUE)
  jobs <- range_jobs(items, units, jobs = assess_jobs)
  first <- cumsum(c(0L, unname(lengths(units))))
  for (j in seq_along(jobs)) jobs[[j]]$chunks <- first[jobs[[j]]$index] + jobs[[j]]$units
  list(size = size, chunks = sum(lengths(units)), jobs = jobs, chunk_input = rep(seq_along(rows), lengths(units)),
       chunk_rows = unlist(lapply(units, function(u) vapply(u, function(r) r[2L] - r[1L] + 1L, 0L))))
}

# The place among its job's chunks of the chunk that a block of (kept) rows
# `rows` lies in: the job reads blocks of the chunks' size from the start of
# its first, so each block is one chunk.
chunk_of <- function(job, rows) {
  k <- findInterval(rows[1L], vapply(job$slices, `[`, 0L, 1L))
  if (k == 0L || rows[length(rows)] > job$slices[[k]][2L]) stop("a block of rows is not within one chunk")
  k
}

# Replicates per pass: the sums the jobs send back stay within assess_pass_mb.
# The Gaussian replicates (B of them, drawn from the data's Gram matrices,
# not from the jobs' sums) go with the bootstrap ones.
assess_batches <- function(B, null, noise, n, N, jobs) {
  bytes <- 8 * n^2 * jobs * (B + N * null + noise)
  passes <- max(1L, ceiling(bytes / (assess_pass_mb * 2^20)))
  boot <- split_even(B, passes)
  list(boot = boot, null = split_even(null, passes), noise = split_even(noise, passes), gauss = boot)
}

# ---- the null's counts -------------------------------------------------------

# How many rows of each chunk go to each input in null replicate j: the rows
# of all inputs pooled, in chunk order, and dealt out without replacement
# into inputs of the original sizes (a multivariate hypergeometric draw per
# chunk). Returns an array chunks x N x null.
null_counts <- function(plan, rows, null, stream) {
  N <- length(rows)
  counts <- array(0L, c(plan$chunks, N, null))
  if (null == 0L) return(counts)
  with_rng(stream, {
    left <- matrix(as.double(rows), N, null)
    for (k in seq_len(plan$chunks)) {
      todo <- rep(plan$chunk_rows[k], null)
      for (g in seq_len(N - 1L)) {
        rest <- colSums(left[-seq_len(g), , drop = FALSE])
        x <- stats::rhyper(null, left[g, ], rest, todo)
        counts[k, g, ] <- x
        left[g, ] <- left[g, ] - x
        todo <- todo - x
      }
      counts[k, N, ] <- todo
      left[N, ] <- left[N, ] - todo
    }
  })
  counts
}

# ---- the jobs ----------------------------------------------------------------

# What one job needs besides the data: its chunks' streams (its null counts
# are added once drawn), and the factors that take its rows to y coordinates
# (1 / c_i) and to the pooled rows of the null (the rows as the rule compares
# them). `rows` are the rows of each input the fit kept.
assess_job_list <- function(plan, inputs, fit, streams, rows) {
  f <- fit$projection$factor
  rule <- fit$scaling %||% "none"
  raw <- rcond(f$R, triangular = TRUE) >= noise_raw_rcond
  lapply(plan$jobs, function(job) {
    i <- job$index
    input <- job[setdiff(names(job), c("slices", "units", "index", "chunks"))]
    input$cols <- (input$cols %||% seq_len(ncol(input$m)))[f$pivot]
    list(input = input, slices = job$slices, unit = unit_rows(rows[[i]], ncol(f$R)),
         boot = streams$boot[job$chunks], null = streams$null[job$chunks], noise = streams$noise[job$chunks],
         y_scale = 1 / fit$scale[[i]], pool_scale = null_row_scale(rule, rows[[i]]), raw = raw)
  })
}

# The rows of each chunk without missing values, where the fit left rows out
# (the null deals out the kept rows only): one pass that counts them, checked
# against the rows the fit kept.
kept_chunk_rows <- function(workers, jobs, plan, rows, inputs) {
  counted <- run_jobs(workers, jobs, count_kept_job, size = plan$size, what = "counting the rows of")
  out <- integer(plan$chunks)
  for (j in seq_along(jobs)) out[plan$jobs[[j]]$chunks] <- counted[[j]]
  kept <- vapply(split(out, plan$chunk_input), sum, 0L)
  for (i in which(kept != rows)) kept_rows_error(inputs$items[[i]]$subject, kept[i], rows[i])
  out
}

# The rows the null pools, in y coordinates: for "frobenius" each input's rows
# divided by their root mean square length, otherwise as the rule compares
# them (for "none" and "rows", the rows as given).
null_row_scale <- function(rule, rows) {
  switch(rule, none = 1, rows = , frobenius = sqrt(rows))
}

# One count per chunk of the job.
count_kept_job <- function(job, size, tick = no_tick) {
  block_reduce(job$input, size, function(acc, b, rows) {
    k <- chunk_of(job, rows)
    acc[k] <- acc[k] + nrow(b)
    acc
  }, init = integer(length(job$slices)), tick = tick)
}

# One job: for each block (a chunk) of its rows, y = b F^-1 / c_i and its
# crossproduct (the data's own, lower triangle), then per bootstrap replicate
# the weighted crossproduct and the weights' sum, per noise replicate that
# of the block with each row's values permuted, and per null replicate the
# crossproducts of the rows dealt to each input: one weight per row and
# rows dealt one by one in a small input, units of rows in a large one
# (assess-units.R).
assess_job <- function(job, factor, boot, null, noise, N, size, tick = no_tick) {
  n <- ncol(factor$R)
  low <- sym_index(n)$low
  to_y <- factor_rows_times(factor, diag(n))
  init <- list(boot = matrix(0, length(low), length(boot)), wsum = numeric(length(boot)),
               null = matrix(0, length(low), N * length(null)), gram = numeric(length(low)),
               noise = matrix(0, length(low), length(noise)))
  acc <- with_rng(NULL, block_reduce(job$input, size, function(acc, b, rows) {
    k <- chunk_of(job, rows)
    Y <- to_y(b, rows) * job$y_scale
    G <- crossprod(Y)[low]
    acc$gram <- acc$gram + G
    if (length(noise)) acc$noise <- acc$noise + noise_sums(b, to_y, job, k, noise, low)
    counts <- matrix(job$counts[k, , null], N)
    chunk <- if (job$unit > 1L) {
      unit_replicates(Y, job$unit, job$boot[[k]], boot, job$null[[k]], null, counts)
    } else {
      row_replicates(Y, job$boot[[k]], boot, job$null[[k]], null, counts, low)
    }
    acc$boot <- acc$boot + chunk$gram
    acc$wsum <- acc$wsum + chunk$wsum
    # The null pools the rows as the rule compares them.
    acc$null <- acc$null + job$pool_scale^2 * null_columns(chunk$null, G)
    acc
  }, init = init, tick = tick))
  list(boot = acc$boot, wsum = acc$wsum, null = acc$null, gram = acc$gram, noise = acc$noise)
}

# The bootstrap and null replicates of one chunk whose rows (y coordinates)
# are Y, row by row: each replicate's weighted crossproduct (one exponential
# weight per row) and the weights' sum, and per null replicate the
# crossproducts of the rows dealt to inputs 1 to N - 1 (their lower
# triangles, `low` x (N - 1) x replicates).
row_replicates <- function(Y, boot_stream, boot, null_stream, null, counts, low) {
  d <- replicate_draws(boot_stream, boot, function(j) {
    w <- stats::rexp(nrow(Y))
    c(sum(w), crossprod(Y * sqrt(w))[low])
  })
  d <- matrix(unlist(d), ncol = length(boot))
  N <- nrow(counts)
  dealt <- replicate_draws(null_stream, null, function(j) {
    # (sample() of a single row would permute 1:that input's number.)
    inputs <- rep.int(seq_len(N), counts[, j])
    to <- inputs[sample.int(length(inputs))]
    vapply(seq_len(N - 1L), function(g) crossprod(Y[to == g, , drop = FALSE])[low], numeric(length(low)))
  })
  list(gram = d[-1L, , drop = FALSE], wsum = d[1L, ],
       null = array(unlist(dealt), c(length(low), N - 1L, length(null))))
}

# A chunk's null sums as columns of the pass's sums (input g of replicate j
# in column g + N (j - 1)): those of inputs 1 to N - 1 as dealt (`dealt`,
# lower triangles x (N - 1) x replicates), the last input's the rest, the
# chunk's crossproduct `all` less theirs.
null_columns <- function(dealt, all) {
  d <- dim(dealt)
  out <- array(0, d + c(0L, 1L, 0L))
  out[, seq_len(d[2L]), ] <- dealt
  rest <- matrix(all, d[1L], d[3L])
  for (g in seq_len(d[2L])) rest <- rest - dealt[, g, ]
  out[, d[2L] + 1L, ] <- rest
  matrix(out, d[1L])
}

# The noise replicates `noise` of block b (chunk k of the job): each row's
# values permuted across the columns, in the data's own columns (as read,
# before F^-1), one permutation per bootstrap unit of g rows (rows put in
# random order by substream 0 of the chunk's noise stream; replicate j
# uses substream j). Where the factor is well conditioned (`job$raw`), the
# permuted rows' crossproduct goes to y coordinates once per replicate
# instead of the rows (rounding grows with the condition squared, as for a
# Gram matrix). Returns the lower triangles (`low`), a column per replicate.
noise_sums <- function(b, to_y, job, k, noise, low) {
  # Its entries are gathered by position: a block of a sparse or other input
  # is made a base matrix first (a block is small).
  b <- as.matrix(b)
  r <- nrow(b)
  n <- ncol(b)
  g <- job$unit
  assign(".Random.seed", job$noise[[k]], envir = globalenv())
  if (g > 1L) b <- b[sample.int(r), , drop = FALSE]
  units <- ceiling(r / g)
  Z <- unit_stack(b, g, units)
  d <- replicate_draws(job$noise[[k]], noise, function(j) {
    # Permuting Z's rows within each unit permutes the columns of every row
    # of the unit at once; read as n x (units g), its columns are the
    # permuted rows (and the zero rows the last unit was padded with).
    W <- Z[unit_permutations(units, n), , drop = FALSE]
    dim(W) <- c(n, units * g)
    G <- if (job$raw) to_y(t(to_y(tcrossprod(W), NULL)), NULL) else crossprod(to_y(t(W), NULL))
    (G * job$y_scale^2)[low]
  })
  matrix(unlist(d), ncol = length(noise))
}

# The rows of b (r x n) in `units` units of g consecutive rows, the last
# padded with zero rows, as a (units n) x g matrix: row (u - 1) n + c holds
# column c of unit u's rows. One gather of its rows per replicate then
# permutes every unit's columns, where indexing b itself takes several
# passes over an index as large as b.
unit_stack <- function(b, g, units) {
  n <- ncol(b)
  padded <- rbind(b, matrix(0, units * g - nrow(b), n))
  matrix(aperm(array(padded, c(g, units, n)), c(3L, 2L, 1L)), units * n)
}

# `units` random permutations of 1:n, one per unit, as positions in a
# vector of the units' n values each, unit after unit (one sort: by unit,
# then by a uniform key).
unit_permutations <- function(units, n) {
  order(rep(seq_len(units), each = n), stats::runif(units * n), method = "radix")
}
