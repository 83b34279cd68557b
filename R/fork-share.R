# Forked workers (MulticoreParam) start with this process's memory as it was
# when they were forked. Inputs stored here before the workers start are
# there on every worker, so a job names its input instead of carrying it
# through a socket (a copy that costs more than the work on it), and a large
# result comes back through a file, which this process reads faster than
# the worker's socket.

fork_store <- new.env(parent = emptyenv())

# Whether `param` forks its workers when it starts.
forks_workers <- function(param) methods::is(param, "MulticoreParam")

# Stores `share` (input matrices by label) for workers about to be forked;
# returns its key.
store_shared <- function(share) {
  key <- basename(tempfile("share"))
  assign(key, share, envir = fork_store)
  key
}

drop_shared <- function(key) {
  if (!is.null(key) && exists(key, envir = fork_store, inherits = FALSE)) rm(list = key, envir = fork_store)
}

# A job whose input (the handle `job` or `job$input`) is stored under `key`,
# with a reference in its place.
by_reference <- function(job, key) {
  swap <- function(h) {
    if (!is.null(h$label) && h$label %in% names(get(key, envir = fork_store))) {
      h$m <- structure(list(key = key, label = h$label), class = "tarnwick_shared")
    }
    h
  }
  if (!is.null(job$m)) swap(job) else if (!is.null(job$input$m)) {
    job$input <- swap(job$input)
    job
  } else job
}

# On a worker: the job with its input back in place.
from_reference <- function(job) {
  take <- function(h) {
    if (inherits(h$m, "tarnwick_shared")) h$m <- get(h$m$key, envir = fork_store)[[h$m$label]]
    h
  }
  if (inherits(job$m, "tarnwick_shared")) take(job)
  else if (inherits(job$input$m, "tarnwick_shared")) {
    job$input <- take(job$input)
    job
  } else job
}

# On a forked worker: a large matrix result written to a file, in native
# byte order, and its path sent instead. The file goes to shared memory
# (/dev/shm) where there is one and it has room, else to the session's
# temporary directory, which a forked worker shares.
through_file <- function(value) {
  if (!is.matrix(value) || length(value) < file_return_cells) return(value)
  for (dir in result_dirs()) {
    path <- tempfile("tarnwick-result", tmpdir = dir, fileext = ".bin")
    if (write_native(value, path)) return(structure(list(path = path), class = "tarnwick_result_file"))
  }
  value
}

result_dirs <- function() {
  shm <- "/dev/shm"
  c(if (dir.exists(shm) && file.access(shm, 2L) == 0L) shm, tempdir())
}

write_native <- function(value, path) {
  con <- file(path, "wb")
  ok <- tryCatch({
    serialize(value, con, xdr = FALSE)
    TRUE
  }, error = function(e) FALSE)
  close(con)
  if (!ok) unlink(path)
  ok
}

# In this process: the results read back, their files deleted.
read_results <- function(out) {
  for (k in seq_along(out)) {
    if (inherits(out[[k]], "tarnwick_result_file")) {
      path <- out[[k]]$path
      con <- file(path, "rb")
      out[[k]] <- unserialize(con)
      close(con)
      unlink(path)
    }
  }
  out
}

# The U_i of an in-memory input on forked workers: one file of the whole
# U_i's doubles in native byte order, column after column, which each task
# fills with the rows of its range at their place; this process then reads
# it as one vector, so U_i is neither sent in pieces nor put together from
# them. NULL where no file can be made, or U_i is too large for one readBin().
u_target <- function(rows, cols) {
  if (as.numeric(rows) * cols > .Machine$integer.max) return(NULL)
  for (dir in result_dirs()) {
    path <- tempfile("tarnwick-u", tmpdir = dir, fileext = ".bin")
    if (file.create(path, showWarnings = FALSE)) return(list(path = path, rows = rows, cols = cols))
  }
  NULL
}

# On a worker: a sink (see block_pass()) that writes the rows of `span` into
# the target's file.
open_target_sink <- function(target, span) {
  sink <- new.env(parent = emptyenv())
  sink$con <- tryCatch(file(target$path, "r+b"), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(sink$con)) target_failed(NULL)
  sink$target <- target
  sink$offset <- span[1L] - 1
  class(sink) <- "tarnwick_target_sink"
  sink
}

# A failed write (a full /dev/shm) closes the file and says so with class
# "tarnwick_target_failed"; the task then gives its rows as a value instead,
# which also takes the place of any of its rows written before.
target_write <- function(sink, values, at) {
  rows <- sink$target$rows
  at <- ((seq_len(ncol(values)) - 1) * rows + sink$offset + at[1L] - 1) * 8
  ok <- tryCatch({
    for (j in seq_len(ncol(values))) {
      seek(sink$con, at[j], rw = "write")
      writeBin(values[, j], sink$con)
    }
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) target_failed(sink)
  sink$last <- list(values = values, at = at)
  invisible(NULL)
}

# R writes the end of each column through a buffer, and a failure to flush
# it is silent: the last block is read back, as no later write would fail
# in its place.
target_close <- function(sink) {
  last <- sink$last
  ok <- tryCatch({
    is.null(last) || all(vapply(seq_along(last$at), function(j) {
      seek(sink$con, last$at[j], rw = "read")
      identical(readBin(sink$con, "double", nrow(last$values)), as.vector(last$values[, j]))
    }, logical(1L)))
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) target_failed(sink)
  close(sink$con)
  structure(list(), class = "tarnwick_u_written")
}

target_failed <- function(sink) {
  if (!is.null(sink)) try(close(sink$con), silent = TRUE)
  stop(structure(class = c("tarnwick_target_failed", "error", "condition"),
                 list(message = "writing U to its file failed", call = NULL)))
}

# In this process: U_i read from its target, the file deleted. A task whose
# write failed gave its rows (`parts`, of rows `spans`) as a value instead.
read_target <- function(target, parts, spans, dimnames) {
  cells <- target$rows * target$cols
  u <- readBin(target$path, "double", cells)
  unlink(target$path)
  # Rows at the end given as a value leave the file short.
  if (length(u) < cells) u <- c(u, numeric(cells - length(u)))
  dim(u) <- c(target$rows, target$cols)
  for (k in seq_along(parts)) {
    if (is.matrix(parts[[k]])) u[spans[[k]][1L]:spans[[k]][2L], ] <- parts[[k]]
  }
  dimnames(u) <- dimnames
  u
}
