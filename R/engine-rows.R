# The plan of rows: every pass cuts an input into ranges of rows that follow
# the data's shape alone, never the back end, so a serial call and every
# back end do the same arithmetic and agree bitwise; workers only take
# groups of consecutive ranges (a job per group).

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

range_label <- function(label, range) {
  if (is.null(range)) label else sprintf("%s, rows %d-%d", label, range[1L], range[2L])
}

# An input split into ranges of rows names the range too.
range_subject <- function(subject, range) {
  sprintf("%s (rows %d to %d)", subject, range[1L], range[2L])
}
