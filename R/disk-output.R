# U_i of on-disk inputs, written to HDF5 files a block at a time and given
# back as HDF5-backed matrices, so that U_i never has to fit in memory. Each
# range of rows is written by its own task to its own file (HDF5 files must
# not be written by two processes at once); the files of a U_i are bound by
# rows as one DelayedArray. A failed task deletes its file, and a failed call
# every file it made.

# Whether the U of input matrix `m` goes to disk: that of an on-disk
# (DelayedArray) input does, also read centred; that of an in-memory one
# stays a matrix.
u_on_disk <- function(m) {
  methods::is(if (inherits(m, "tarnwick_centred_view")) m$m else m, "DelayedArray")
}

# The directory for the files of U: `u_dir`, else HDF5Array's dump directory
# (HDF5Array::setHDF5DumpDir()). NULL where nothing goes to disk. `whose`
# names the data whose U would go there. A file is made there and removed:
# file.access() calls some directories writable (/sys for root) that are not.
u_directory <- function(u_dir, needed, whose) {
  if (!is.null(u_dir)) {
    ok <- is.character(u_dir) && length(u_dir) == 1L && !is.na(u_dir) && nzchar(u_dir)
    if (!ok) argument_error("`u_dir` must be NULL or the path of a directory, as one string.")
  }
  if (!needed) return(NULL)
  need_package("HDF5Array", "U of on-disk inputs")
  dir <- u_dir %||% HDF5Array::getHDF5DumpDir()
  if (is.null(u_dir) && !dir.exists(dir)) dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  probe <- tempfile("hogsvd-u-probe-", tmpdir = dir)
  ok <- dir.exists(dir) && file.access(dir, 2L) == 0L && file.create(probe, showWarnings = FALSE)
  unlink(probe)
  if (!ok) {
    argument_error(sprintf(
      "`u_dir` must be a directory where files can be made, for the U of %s; \"%s\" is not.",
      paste(whose, collapse = ", "), dir))
  }
  normalizePath(dir)
}

# A file of its own for each job (named in this process, so that no two
# tasks share one).
u_file <- function(dir, label) {
  tempfile(pattern = sprintf("hogsvd-u-%s-", gsub("[^A-Za-z0-9._]", "_", label)),
           tmpdir = dir, fileext = ".h5")
}

# A sink for the rows of U of one range, written a block at a time in the
# order of the blocks: HDF5Array's realization sink (chunks of one block,
# HDF5Array's dump compression level), in `path`, dataset "u".
open_sink <- function(path, rows, cols, size) {
  if (is.null(path)) return(NULL)
  need_package("HDF5Array", "U of on-disk inputs")
  # An empty range has no chunks (HDF5 refuses chunks larger than the data).
  chunk <- if (rows > 0L && cols > 0L) c(min(rows, size), cols)
  sink <- HDF5Array::HDF5RealizationSink(c(rows, cols), type = "double", filepath = path,
                                         name = "u", chunkdim = chunk)
  state <- new.env(parent = emptyenv())
  state$sink <- sink
  state$grid <- DelayedArray::RegularArrayGrid(c(rows, cols), chunk %||% c(rows, cols))
  state$path <- path
  state$next_block <- 1L
  state$norms <- rep(0, cols)
  state
}

# Writes the next block; the lengths of the columns written so far are kept
# (project() needs them without reading the file again).
sink_write <- function(sink, values, at) {
  k <- sink$next_block
  stopifnot(nrow(values) == nrow(sink$grid[[k]]))
  DelayedArray::write_block(sink$sink, sink$grid[[k]], values)
  sink$norms <- col_norms(rbind(sink$norms, part_norms(values)))
  sink$next_block <- k + 1L
  invisible(NULL)
}

# Closed, the sink's file is what travels back: its path, not its rows.
sink_close <- function(sink) {
  DelayedArray::close(sink$sink)
  structure(list(path = sink$path, norms = sink$norms), class = "tarnwick_u_file")
}

# The lengths of the columns of a part of U, in memory or in a file.
part_norms <- function(part) {
  if (inherits(part, "tarnwick_u_file")) return(part$norms)
  # Rows left out for missing values are NA.
  col_norms(part[!is.na(part[, 1L]), , drop = FALSE])
}

# A small U (of an input stacked as it is) written whole.
write_u <- function(u, path) {
  HDF5Array::writeHDF5Array(u, path, name = "u")
  structure(list(path = path), class = "tarnwick_u_file")
}

# The parts of one U_i, in order of their rows, as one matrix: bound by rows
# in memory (each part named already: naming a large U again would copy it),
# or, for files, as a DelayedArray over them.
bind_u_parts <- function(parts, dimnames) {
  if (!inherits(parts[[1L]], "tarnwick_u_file")) {
    return(if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts))
  }
  seeds <- lapply(parts, function(p) HDF5Array::HDF5Array(p$path, "u"))
  u <- if (length(seeds) == 1L) seeds[[1L]] else do.call(DelayedArray::rbind, unname(seeds))
  if (!all(vapply(dimnames, is.null, logical(1L)))) dimnames(u) <- dimnames
  u
}
