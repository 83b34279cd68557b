# Row ranges as tasks: an input of many rows is split into ranges of rows,
# each reduced to an n x n factor with the range's Gram matrix; the factors
# are combined by QRs of stacked factors, two at a time (a tree, as
# tall-skinny QR runs on many machines). Only n x n factors travel back. The
# ranges follow the data's shape alone, never the back end, so a serial call
# and every back end do the same arithmetic and agree bitwise; workers only
# take groups of consecutive ranges (a task per group). The pass for U_i is
# split into the same groups.

# For each input, its ranges: a list of c(first, last). A range is a whole
# number of blocks of `size` rows (so its blocks are the input's own), of at
# least min_range_ratio * n rows, and an input has at most max_input_ranges.
range_plan <- function(rows, n, size) {
  per_range <- max(1, ceiling(min_range_ratio * n / size)) # blocks
  lapply(rows, function(r) {
    full <- floor(r / size) # whole blocks; a last, shorter one joins the last range
    if (full == 0) return(list(as.integer(c(1, r))))
    k <- min(max_input_ranges, max(1, floor(full / per_range)))
    ranges <- lapply(split_rows(full, k), function(b) c((b[1L] - 1) * size + 1, b[2L] * size))
    ranges[[k]][2L] <- r
    lapply(ranges, as.integer)
  })
}

# `rows` rows in `k` ranges as equal as can be.
split_rows <- function(rows, k) {
  k <- max(1L, min(as.integer(k), rows))
  ends <- round(seq(0, rows, length.out = k + 1L))
  lapply(seq_len(k), function(j) as.integer(c(ends[j] + 1, ends[j + 1L])))
}

# The rows a handle is read within: its range, or all of them.
input_span <- function(input) input$range %||% c(1L, nrow(input$m))

# The tasks of the ranges of each input: consecutive ranges in groups, one
# job each, about `workers` * `per_worker` jobs in all, spread over the
# inputs by their rows (an input in one group without workers). A job's
# handle reads the rows of its group, `range`, and names them in its
# messages when the input is in several; `slices` are its ranges, `index`
# its input.
range_jobs <- function(items, ranges, workers = 1L, per_worker = 1L) {
  rows <- vapply(items, function(h) as.numeric(nrow(h$m)), numeric(1L))
  share <- rows * max(1L, workers) * per_worker / max(1, sum(rows))
  jobs <- list()
  for (i in seq_along(items)) {
    k <- length(ranges[[i]])
    groups <- if (workers <= 1L) 1L else max(1L, min(k, ceiling(round(share[i], 6))))
    for (g in split_rows(k, groups)) {
      job <- items[[i]]
      job$slices <- ranges[[i]][g[1L]:g[2L]]
      if (groups > 1L) {
        job$range <- c(job$slices[[1L]][1L], job$slices[[length(job$slices)]][2L])
        job$subject <- range_subject(job$subject, job$range)
      }
      job$index <- i
      jobs[[length(jobs) + 1L]] <- job
    }
  }
  names(jobs) <- vapply(jobs, function(job) range_label(job$label, job$range), "")
  jobs
}

# The number of workers of a back end started by start_workers() (1 without).
worker_count <- function(workers) {
  if (is.null(workers$param)) 1L else BiocParallel::bpnworkers(workers$param)
}

# Tasks per worker of a pass whose results are small: forked workers that
# find the inputs in their memory take several each, the next to the first
# worker free, so that a slow one holds up the others less; elsewhere a task
# costs a copy of its input or a process of its own, and each takes one.
small_result_tasks <- function(workers) {
  if (is.null(workers$share)) 1L else forked_tasks_per_worker
}

range_label <- function(label, range) {
  if (is.null(range)) label else sprintf("%s, rows %d-%d", label, range[1L], range[2L])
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

# The job with f() applied to its input's handle: the job itself, or its
# `input` (a job that carries more than the handle).
job_handle <- function(job, f) {
  if (!is.list(job)) return(job)
  if (!is.null(job$m)) return(f(job))
  if (!is.null(job$input$m)) job$input <- f(job$input)
  job
}

# A job for a worker that does not share this process's memory: an
# in-memory input read within a range travels as that range's rows only (a
# socket or batch worker would otherwise be sent the whole input for each
# of its ranges).
range_rows_only <- function(job) {
  job_handle(job, function(h) {
    r <- h$range
    if (!is.null(r) && r[2L] - r[1L] + 1 < nrow(h$m)) h$m <- row_slice(h$m, r)
    h
  })
}
