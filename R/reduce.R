# Reduction of each input to the piece that goes into the stack: its rows, or
# an n-column factor with the same Gram matrix. No Gram matrix of the data is
# formed. An input of many rows is reduced by ranges of rows (engine-rows.R),
# each to an n x n factor with the range's Gram matrix; the factors are
# combined by QRs of stacked factors, two at a time (a tree, as tall-skinny
# QR runs on many machines). Only n x n factors travel back.

# Every input's piece, where `workers` says, a task per group of ranges of
# its rows (engine-rows.R); only the pieces travel back.
reduce_inputs <- function(inputs, settings, workers) {
  jobs <- range_jobs(inputs$items, settings$ranges, worker_count(workers), small_result_tasks(workers))
  parts <- run_jobs(workers, jobs, reduce_ranges, size = settings$size, what = "reducing")
  pieces <- combine_ranges(parts, jobs, inputs$items)
  check_kept_rows(pieces, inputs, settings)
  pieces
}

# The pieces of a job's ranges, each reduced on its own, in order; the ticks
# count the blocks of them all.
reduce_ranges <- function(job, size, tick = no_tick) {
  if (length(job$slices) <= 1L) return(list(reduce_input(job, size, tick)))
  blocks <- vapply(job$slices, function(r) ceiling((r[2L] - r[1L] + 1) / size), numeric(1L))
  before <- cumsum(c(0, blocks))
  lapply(seq_along(job$slices), function(k) {
    job$range <- job$slices[[k]]
    reduce_input(job, size, function(done, total) tick(before[k] + done, before[length(before)]))
  })
}

# An input of at most stack_raw_ratio * n rows goes in as it is; a larger one
# is reduced to R_i with R_i'R_i = D_i'D_i by QRs of [factor; next block].
# `omitted` are the rows left out for missing values.
reduce_input <- function(input, size, tick = no_tick) {
  n <- ncol(input$m)
  if (nrow(input$m) <= stack_raw_ratio * n) {
    whole <- read_whole(input, tick, omitted = TRUE)
    return(list(piece = whole$value, raw = TRUE, omitted = whole$omitted))
  }
  R <- block_reduce(input, size, function(R, b, rows) unpivoted_factor(rbind(R, b)), tick = tick,
                    omitted = TRUE)
  if (!all(is.finite(R$value))) too_large_error(input$subject)
  list(piece = R$value %||% matrix(0, 0L, n), raw = FALSE, omitted = R$omitted)
}

# A factor F with F'F = a'a and at most ncol(a) rows (R of a pivoted QR, its
# columns put back in their order).
unpivoted_factor <- function(a) {
  # Ranges whose rows were all left out for missing values have no rows,
  # which LAPACK's QR refuses.
  if (nrow(a) == 0L) return(a)
  q <- qr(a, LAPACK = TRUE)
  qr.R(q)[, order(q$pivot), drop = FALSE]
}

# The pieces of the ranges of each input put together (each job gives those
# of its ranges, in order): an input of one range keeps its piece; the
# factors of a split input are combined in a tree.
combine_ranges <- function(parts, jobs, items) {
  index <- vapply(jobs, `[[`, integer(1L), "index")
  lapply(seq_along(items), function(i) {
    mine <- unlist(parts[index == i], recursive = FALSE)
    if (length(mine) == 1L) return(mine[[1L]])
    list(piece = tree_factor(lapply(mine, `[[`, "piece"), items[[i]]$subject), raw = FALSE,
         omitted = unlist(lapply(mine, `[[`, "omitted")))
  })
}

# One factor with the Gram matrix of all `factors`: QRs of two stacked
# factors at a time, level by level, so every factor goes through about
# log2(length) QRs of 2n x n.
tree_factor <- function(factors, subject) {
  while (length(factors) > 1L) {
    pairs <- split(factors, ceiling(seq_along(factors) / 2))
    factors <- lapply(pairs, function(p) {
      if (length(p) == 1L) p[[1L]] else unpivoted_factor(rbind(p[[1L]], p[[2L]]))
    })
  }
  R <- factors[[1L]]
  if (!all(is.finite(R))) too_large_error(subject)
  R
}
