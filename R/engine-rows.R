# The plan of rows: every pass cuts each input into units of rows that follow
# the data's shape alone, never the back end, and groups consecutive units
# into jobs. A serial call and every back end so do the same arithmetic and
# agree bitwise: the reduction's units are ranges, each reduced to a factor
# of its own; the assessment's are chunks, each with its own random streams.

# For each input of `rows` rows, its units: a list of c(first, last), runs
# of whole blocks of `size` rows, at least `per` blocks each and at most
# `most` of them, as equal as can be. A last, shorter block is a unit of its
# own with `tail`; otherwise it joins the last unit, so that every unit but
# the last is whole blocks.
row_units <- function(rows, size, per = 1, most = Inf, tail = FALSE) {
  lapply(rows, function(r) {
    blocks <- if (tail) ceiling(r / size) else floor(r / size)
    if (blocks == 0) return(list(as.integer(c(1, r))))
    k <- min(most, max(1, floor(blocks / per)))
    units <- lapply(split_even(blocks, k), function(b) c((b[1L] - 1) * size + 1, b[length(b)] * size))
    units[[k]][2L] <- r
    lapply(units, as.integer)
  })
}

# The reduction's ranges: of at least min_range_ratio * n rows, at most
# max_input_ranges of them.
range_plan <- function(rows, n, size) {
  row_units(rows, size, per = max(1, ceiling(min_range_ratio * n / size)), most = max_input_ranges)
}

# 1:total in `parts` consecutive runs of nearly equal length.
split_even <- function(total, parts) {
  idx <- seq_len(total)
  lapply(seq_len(parts), function(p) idx[ceiling(idx * parts / total) == p])
}

# The jobs of the units of each input: consecutive units in groups, one job
# each, about `jobs` in all (`workers` * `per_worker`, one per input without
# workers), spread over the inputs by their rows. A job is its input's handle
# that reads the rows of its group, `range`, and names them when the input
# is in several; `slices` are its units, `units` their places among the
# input's, `index` its input.
range_jobs <- function(items, ranges, workers = 1L, per_worker = 1L,
                       jobs = if (workers <= 1L) 1L else workers * per_worker) {
  rows <- vapply(items, function(h) as.numeric(nrow(h$m)), numeric(1L))
  groups <- pmin(lengths(ranges), pmax(1, round(jobs * rows / max(1, sum(rows)))))
  out <- list()
  for (i in seq_along(items)) {
    for (g in split_even(length(ranges[[i]]), groups[i])) {
      job <- items[[i]]
      job$slices <- ranges[[i]][g]
      job$units <- g
      if (groups[i] > 1L) {
        job$range <- c(job$slices[[1L]][1L], job$slices[[length(g)]][2L])
        job$subject <- range_label(job$subject, job$range)
      }
      job$index <- i
      out[[length(out) + 1L]] <- job
    }
  }
  names(out) <- vapply(out, function(job) range_label(job$label, job$range), "")
  out
}

# An input, or the range of its rows a job works on, as progress and
# messages name it.
range_label <- function(label, range) {
  if (is.null(range)) label else sprintf("%s (rows %d to %d)", label, range[1L], range[2L])
}
