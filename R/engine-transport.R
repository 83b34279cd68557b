# How a job travels to its worker. A worker that does not share this
# process's memory is sent the rows of its job only (range_rows_only()).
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

# A job whose input (the handle `job` or `job$input`) is stored under `key`,
# with a reference in its place.
by_reference <- function(job, key) {
  job_handle(job, function(h) {
    if (!is.null(h$label) && h$label %in% names(get(key, envir = fork_store))) {
      h$m <- structure(list(key = key, label = h$label), class = "tarnwick_shared")
    }
    h
  })
}

# On a worker: the job with its input back in place.
from_reference <- function(job) {
  job_handle(job, function(h) {
    if (inherits(h$m, "tarnwick_shared")) h$m <- get(h$m$key, envir = fork_store)[[h$m$label]]
    h
  })
}

# On a forked worker: a large matrix result written to a file, in native
# byte order, and its path sent instead. The file goes to shared memory
# (/dev/shm) where there is one and it has room, else to the session's
# temporary directory, which a forked worker shares.
through_file <- function(value) {
  if (!is.matrix(value) || length(value) < file_return_cells) return(value)
  shm <- "/dev/shm"
  dirs <- c(if (dir.exists(shm) && file.access(shm, 2L) == 0L) shm, tempdir())
  for (dir in dirs) {
    path <- tempfile("tarnwick-result", tmpdir = dir, fileext = ".bin")
    if (write_native(value, path)) return(structure(list(path = path), class = "tarnwick_result_file"))
  }
  value
}

write_native <- function(value, path) {
  con <- file(path, "wb")
  ok <- tryCatch({
    serialize(value, con, xdr = FALSE)
    TRUE
  }, error = function(e) FALSE)
  # The last buffer is written at close, and a full device says so only by a
  # warning: a file cut short must not be sent as the result.
  # (Muffled, not caught: close() warns before it frees the connection.)
  here <- environment()
  withCallingHandlers(close(con), warning = function(w) {
    assign("ok", FALSE, envir = here)
    invokeRestart("muffleWarning")
  })
  if (!ok) unlink(path)
  ok
}

# In this process: the results read back, their files deleted.
read_results <- function(out) {
  files <- vapply(out, function(o) if (inherits(o, "tarnwick_result_file")) o$path else NA_character_, "")
  # Each file goes once read (they take memory); those left by a failed read
  # go too.
  on.exit(unlink(files[!is.na(files)]))
  for (k in which(!is.na(files))) {
    con <- file(files[k], "rb")
    out[[k]] <- tryCatch(unserialize(con), finally = close(con))
    unlink(files[k])
  }
  out
}
