# The block engine: every pass over the rows of an input (the reduction, the
# U pass, project(), the classic route) reads it here, a block of rows at a
# time, each block checked for non-finite values and released once done.

# Rows per block: `block_rows` if given, else as many as fit in the memory
# budget of option tarnwick.block_mb (a block is copied a few times on its
# way through a QR), and at least min_block_ratio * n. Where neither is
# given, attribute "in_memory" holds the rows of a block of a base matrix
# (memory_block_mb): read from memory, a block that stays in cache is faster.
block_size <- function(block_rows, n) {
  if (!is.null(block_rows)) return(as.integer(block_rows))
  rows_of <- function(mb) {
    max(min_block_ratio * as.integer(n), as.integer(min(.Machine$integer.max, mb * 2^20 / (8 * n))))
  }
  size <- rows_of(block_mb())
  if (is.null(getOption("tarnwick.block_mb"))) attr(size, "in_memory") <- rows_of(memory_block_mb)
  size
}

block_mb <- function() {
  mb <- getOption("tarnwick.block_mb", default_block_mb)
  ok <- is.numeric(mb) && is.null(dim(mb)) && length(mb) == 1L && is.finite(mb) && mb > 0
  if (!ok) {
    argument_error(sprintf(
      "Option `tarnwick.block_mb` must be a single positive number of megabytes, not %s.",
      if (is.atomic(mb) && length(mb) == 1L) format(mb) else describe(mb)))
  }
  mb
}

# Row ranges of `rows` rows in blocks of at most `size`.
row_blocks <- function(rows, size) {
  if (rows == 0L) return(list())
  starts <- seq.int(1L, rows, by = size)
  # In doubles: a block of up to .Machine$integer.max rows would overflow.
  lapply(starts, function(s) s:min(rows, s - 1 + size))
}

# The rows a handle is read within: its range, or all of them.
input_span <- function(input) input$range %||% c(1L, nrow(input$m))

# One pass over the blocks of `input` (a handle of input_handle()), in order;
# a handle with a `range` (engine-rows.R) is read within it. With `fill`,
# returns the matrix of the input's (or range's) rows whose rows `rows` are
# fill(b, rows) for each block b, or, with a `sink` (disk-output.R), writes
# them there and returns what the sink gives once closed; otherwise folds the
# blocks with reduce(acc, b, rows), from `init`. tick(done, total) follows
# the blocks. Rows with a missing value that the input's `na` policy leaves
# out are dropped from b and rows before reduce() (NA rows of the filled
# matrix); with `omitted`, the pass returns list(value, omitted = those rows).
block_pass <- function(input, size, reduce = NULL, init = NULL, fill = NULL, fill_cols = 0L,
                       dimnames = NULL, tick = no_tick, omitted = FALSE, sink = NULL) {
  m <- input$m
  load_class_package(m)
  span <- input_span(input)
  if (in_memory_matrix(m) && !is.null(attr(size, "in_memory"))) size <- attr(size, "in_memory")
  blocks <- lapply(row_blocks(span[2L] - span[1L] + 1L, size), `+`, span[1L] - 1L)
  # Filled in place: the only reference to the output is this frame's.
  acc <- if (is.null(fill) || !is.null(sink)) init else {
    matrix(0, span[2L] - span[1L] + 1L, fill_cols, dimnames = dimnames)
  }
  left_out <- integer(0L)
  for (k in seq_along(blocks)) {
    rows <- blocks[[k]]
    b <- read_rows(m, rows, input$cols)
    keep <- kept_rows(b, input)
    if (!isTRUE(keep)) {
      left_out <- c(left_out, rows[!keep])
      b <- b[keep, , drop = FALSE]
    }
    at <- rows - (span[1L] - 1L)
    if (is.null(fill)) {
      if (nrow(b)) acc <- reduce(acc, b, rows[keep])
    } else if (is.null(sink)) {
      acc[at, ] <- fill_kept(fill, b, rows, keep, fill_cols)
    } else {
      sink_write(sink, fill_kept(fill, b, rows, keep, fill_cols), at)
    }
    # Collected once nothing refers to the block any more: a block still
    # referred to would survive into an older generation.
    cells <- length(b)
    rm(b)
    release_block(cells)
    tick(k, length(blocks))
  }
  value <- if (is.null(sink)) acc else sink_close(sink)
  if (omitted) list(value = value, omitted = left_out) else value
}

# A base matrix, the rows of one a worker was sent, or its centred view:
# blocks of the in-memory size.
in_memory_matrix <- function(m) {
  is.matrix(m) || (inherits(m, c("tarnwick_row_slice", "tarnwick_centred_view")) && in_memory_matrix(m$m))
}

block_reduce <- function(input, size, reduce, init = NULL, tick = no_tick, omitted = FALSE) {
  block_pass(input, size, reduce = reduce, init = init, tick = tick, omitted = omitted)
}

block_map <- function(input, size, fill, cols, dimnames = NULL, tick = no_tick, sink = NULL) {
  block_pass(input, size, fill = fill, fill_cols = cols, dimnames = dimnames, tick = tick, sink = sink)
}

# The whole input as one dense, checked block (its kept rows).
read_whole <- function(input, tick = no_tick, omitted = FALSE) {
  block_reduce(input, max(1L, nrow(input$m)), function(acc, b, rows) b,
               init = matrix(0, 0L, ncol(input$m)), tick = tick, omitted = omitted)
}

no_tick <- function(done, total) NULL

# A block's copies are garbage once it is done. R collects garbage only after
# its heap has grown by a share of what is live, so next to large inputs
# several blocks' worth would pile up; a collection of the young generation
# frees them at little cost.
release_block <- function(cells) {
  if (cells >= gc_block_cells) invisible(gc(verbose = FALSE, full = FALSE))
}
