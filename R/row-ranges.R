# Row ranges as tasks: an input of many rows is split into ranges of rows,
# each reduced where `workers` says to an n x n factor with the range's Gram
# matrix; the factors are combined by QRs of stacked factors, two at a time
# (a tree, as tall-skinny QR runs on many machines). Only n x n factors
# travel back. The pass for U_i is split the same way.

# For each input, its ranges: a list of c(first, last). The work is spread
# over about `workers` tasks of equal rows; an input is split only into
# ranges of at least min_range_ratio * n rows, and never in a call without
# workers.
range_plan <- function(rows, n, workers) {
  per_task <- max(min_range_ratio * n, ceiling(sum(as.numeric(rows)) / max(1L, workers)))
  lapply(rows, function(r) {
    k <- max(1L, min(floor(r / (min_range_ratio * n)), ceiling(r / per_task)))
    split_rows(r, k)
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

# The handles of the ranges of each input, in order, one job each: the
# handle names the range in its messages when the input is split. `index`
# says which input a job belongs to.
range_jobs <- function(items, ranges) {
  jobs <- list()
  for (i in seq_along(items)) {
    for (range in ranges[[i]]) {
      job <- items[[i]]
      if (length(ranges[[i]]) > 1L) {
        job$range <- range
        job$subject <- range_subject(job$subject, range)
      }
      job$index <- i
      jobs[[length(jobs) + 1L]] <- job
    }
  }
  names(jobs) <- vapply(jobs, function(job) range_label(job$label, job$range), "")
  jobs
}

range_label <- function(label, range) {
  if (is.null(range)) label else sprintf("%s, rows %d-%d", label, range[1L], range[2L])
}

# The pieces of the ranges of each input put together: an input read as one
# range keeps its piece; the factors of a split input are combined in a tree.
combine_ranges <- function(parts, jobs, items) {
  index <- vapply(jobs, `[[`, integer(1L), "index")
  lapply(seq_along(items), function(i) {
    mine <- parts[index == i]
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

# A range's work on its worker. A failed task deletes the file it was
# writing, if any; a failure that is not already one of ours (an unreadable
# file, a failed write) becomes an error that names the input and the range.
in_range <- function(FUN) {
  force(FUN)
  function(job, ..., tick = no_tick) {
    withCallingHandlers(FUN(job, ..., tick = tick), error = function(e) {
      if (!is.null(job$path)) unlink(job$path)
      if (!inherits(e, "tarnwick_error")) task_error(job_subject(job), e)
    })
  }
}

job_subject <- function(job) job$subject %||% job$input$subject %||% "a task"
