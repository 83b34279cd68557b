# Where the work runs: BiocParallel workers for the per-input passes, and the
# progress shown while this process does them itself.

# lapply(X, FUN, ...) on BiocParallel workers. Each element of X goes only to
# the worker that handles it. The first failure is raised with its own message.
on_workers <- function(X, FUN, BPPARAM, progress, ...) {
  if (progress) BiocParallel::bpprogressbar(BPPARAM) <- TRUE
  out <- BiocParallel::bptry(BiocParallel::bplapply(X, FUN, ..., BPPARAM = BPPARAM))
  failed <- vapply(out, inherits, logical(1L), "condition")
  if (any(failed)) {
    first <- out[[which(failed)[1L]]]
    stop(simpleError(conditionMessage(first)))
  }
  out
}

check_bpparam <- function(BPPARAM) {
  if (is.null(BPPARAM)) return(invisible(NULL))
  need_package("BiocParallel", "`BPPARAM`")
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    stop(sprintf("`BPPARAM` must be NULL or a BiocParallel back end such as BiocParallel::SnowParam(2), not %s.",
                 describe(BPPARAM)), call. = FALSE)
  }
}

# A function(i, done, total) that shows "input i: block done of total" on one
# line, from 2 s after the reduction started, at most twice a second;
# function(0, 0, 0) ends the line. Silent unless `progress`.
progress_reporter <- function(progress, labels) {
  if (!progress) return(function(i, done, total) NULL)
  start <- shown <- proc.time()[["elapsed"]]
  written <- FALSE
  function(i, done, total) {
    now <- proc.time()[["elapsed"]]
    if (i == 0L) {
      if (written) message("")
      return(invisible(NULL))
    }
    if (now - start >= 2 && (now - shown >= 0.5 || done == total)) {
      message(sprintf("\rhogsvd: reducing input %d of %d (%s), block %d of %d",
                      i, length(labels), labels[i], done, total), appendLF = FALSE)
      shown <<- now
      written <<- TRUE
    }
    invisible(NULL)
  }
}
