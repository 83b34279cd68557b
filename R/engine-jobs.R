# The job runner: where the per-input work of one call runs, in this process
# or on BiocParallel workers, with its progress and its failures, and how
# many jobs a pass is cut into for the workers there are.

# The back end of one call. A BiocParallel back end that is not running is
# started here once, so that every pass of the call uses the same workers;
# stop_workers() stops it again (and only then). Workers forked here find
# the input matrices `share` (by label) in their memory (engine-transport.R).
# Progress names the function whose work it is, `settings$caller` (hogsvd()
# unless that says otherwise).
start_workers <- function(settings, share = NULL) {
  param <- settings$BPPARAM
  workers <- list(param = param, progress = settings$progress, caller = settings$caller %||% "hogsvd",
                  started = FALSE)
  if (is.null(param)) return(workers)
  if (settings$progress) BiocParallel::bpprogressbar(param) <- TRUE
  if (!BiocParallel::bpisup(param)) {
    if (!is.null(share) && forks_workers(param)) workers$share <- store_shared(share)
    tryCatch(start_backend(param), error = function(e) {
      drop_shared(workers$share)
      stop(e)
    })
    workers$started <- TRUE
  }
  workers
}

# bpstart(param). A back end that cannot start (a port that cannot be
# opened, workers that never connect) is an error naming `BPPARAM`, with the
# warnings that led to it; a start that succeeds keeps its warnings.
start_backend <- function(param) {
  said <- new.env()
  said$w <- list()
  tryCatch(withCallingHandlers(BiocParallel::bpstart(param), warning = function(w) {
    said$w[[length(said$w) + 1L]] <- w
    invokeRestart("muffleWarning")
  }), error = function(e) {
    abort(sprintf("The back end `BPPARAM` could not be started: %s",
                  paste(c(conditionMessage(e), vapply(said$w, conditionMessage, "")), collapse = "; ")),
          "tarnwick_worker_error")
  })
  for (w in said$w) warning(w)
  invisible(param)
}

stop_workers <- function(workers) {
  drop_shared(workers$share)
  # A back end broken by a worker that died cannot be stopped cleanly; the
  # error that says so is the one that matters.
  if (workers$started) tryCatch(BiocParallel::bpstop(workers$param), error = function(e) NULL)
  invisible(NULL)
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

# How many tasks a pass of quick tasks is cut into: `per_worker` for each
# worker, or `serial` in this process (where only the progress counts them).
task_count <- function(workers, per_worker, serial) {
  if (is.null(workers$param)) serial else per_worker * worker_count(workers)
}

# lapply(jobs, FUN, ...) where `workers` says. FUN(job, ..., tick = ) gets a
# tick(done, total) for its blocks (or other `unit`s), shown as progress in
# this process (on workers, BiocParallel's progress bar counts the jobs).
# Each job goes only to the worker that runs it. A failed job's condition is
# raised here with its own class and message, one of ours where the job is
# of an input (named_failures()).
run_jobs <- function(workers, jobs, FUN, ..., what = "reducing", unit = "block") {
  FUN <- named_failures(FUN, what)
  if (is.null(workers$param)) {
    report <- progress_reporter(workers$progress, names(jobs), what, workers$caller, unit)
    on.exit(report(0L, 0L, 0L))
    out <- lapply(seq_along(jobs), function(i) {
      FUN(jobs[[i]], ..., tick = function(done, total) report(i, done, total))
    })
    names(out) <- names(jobs)
    return(out)
  }
  shared <- !is.null(workers$share)
  jobs <- if (shared) lapply(jobs, by_reference, key = workers$share) else lapply(jobs, range_rows_only)
  # A task per job, handed to the next free worker: chunks of jobs in a row
  # would put two ranges of one input on one worker. (Set on the back end
  # for this call: BiocParallel's BPOPTIONS need it attached.)
  tasks <- BiocParallel::bptasks(workers$param)
  BiocParallel::bptasks(workers$param) <- length(jobs)
  on.exit(BiocParallel::bptasks(workers$param) <- tasks)
  out <- tryCatch(
    BiocParallel::bptry(BiocParallel::bplapply(jobs, run_job, job_fun = FUN, ..., shared = shared,
                                               BPPARAM = workers$param)),
    error = function(e) {
      # The back end itself failed (a worker that died): which task it ran
      # is lost with it.
      abort(sprintf("A worker failed while running the tasks of %s: %s",
                    paste(vapply(jobs, job_name, ""), collapse = "; "), conditionMessage(e)),
            "tarnwick_worker_error")
    })
  failed <- vapply(out, function(o) inherits(o, c("tarnwick_failed_job", "condition")), logical(1L))
  if (shared) out <- read_results(out)
  if (any(failed)) {
    first <- out[[which(failed)[1L]]]
    if (inherits(first, "tarnwick_failed_job")) stop(first$condition)
    # The worker itself failed (a node that died): BiocParallel's own words.
    abort(sprintf("A worker failed on %s: %s", job_name(jobs[[which(failed)[1L]]]),
                  conditionMessage(first)), "tarnwick_worker_error")
  }
  out
}

# FUN as a job's work, wherever it runs: a failure that is not already one
# of ours (an unreadable file, a failed write) becomes an error that names
# what the job works on (its input and rows, or its replicates) and the
# pass, `what`; a failed job deletes the file it was writing, if any. A job
# that names nothing keeps its condition. (Made out here: a closure goes to
# the workers with its environment.)
named_failures <- function(FUN, what) {
  force(FUN)
  force(what)
  function(job, ..., tick = no_tick) {
    # A fresh worker has not loaded the package of an input's class, without
    # which dim() of an on-disk input is NULL before any block is read.
    if (is.list(job)) load_class_package((if (is.list(job$input)) job$input else job)$m)
    withCallingHandlers(FUN(job, ..., tick = tick), error = function(e) {
      if (is.list(job) && !is.null(job$path)) unlink(job$path)
      subject <- job_subject(job)
      if (!is.null(subject) && !inherits(e, "tarnwick_error")) task_error(subject, e, what)
    })
  }
}

# What a job works on, as messages name it (NULL for a job that names nothing).
job_subject <- function(job) if (is.list(job)) job$subject %||% job$input$subject

job_name <- function(job) job_subject(job) %||% "a task"

# On a worker: the job's value, or its error kept as a value, so that the
# condition travels back whole (BiocParallel's remote errors keep only the
# message).
run_job <- function(job, job_fun, ..., shared = FALSE) {
  tryCatch({
    if (shared) through_file(job_fun(from_reference(job), ...)) else job_fun(job, ...)
  }, error = function(e) {
    structure(list(condition = e), class = "tarnwick_failed_job")
  })
}

# A function(i, done, total) that shows "<caller>: <what> <label i>, job i
# of J, <unit> done of total" on one line, once the work has taken
# progress_delay seconds, at most every progress_interval seconds and at the
# end of each job, padded to cover a longer line before it; function(0, 0,
# 0) ends the line. Silent unless `progress`.
progress_reporter <- function(progress, labels, what, caller, unit) {
  if (!progress) return(function(i, done, total) NULL)
  state <- new.env(parent = emptyenv())
  state$start <- state$shown <- proc.time()[["elapsed"]]
  state$width <- 0L
  function(i, done, total) {
    if (i == 0L) {
      if (state$width > 0L) message("")
      return(invisible(NULL))
    }
    now <- proc.time()[["elapsed"]]
    if (now - state$start >= progress_delay && (now - state$shown >= progress_interval || done == total)) {
      line <- sprintf("%s: %s %s, job %d of %d, %s %d of %d", caller, what, labels[i], i,
                      length(labels), unit, done, total)
      message("\r", formatC(line, width = -state$width), appendLF = FALSE)
      state$width <- max(state$width, nchar(line))
      state$shown <- now
    }
    invisible(NULL)
  }
}
