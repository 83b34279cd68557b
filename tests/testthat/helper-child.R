# Seconds after which a child R counts as hung. Far above any child's run
# time on a quiet machine, so that a loaded or slow one does not fail a test.
child_timeout <- 300

# Runs R code in a child Rscript with its own thread count (and, optionally,
# an address-space limit in kB); returns its exit status and output lines.
# The child loads the installed package, so it sees what R CMD check or an
# install into .libPaths() put there.
run_child <- function(code, threads = 2L, vmem_kb = NULL, timeout = child_timeout) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(tarnwick))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- c(sprintf("OMP_NUM_THREADS=%d", as.integer(threads)), "OPENBLAS_NUM_THREADS=1")
  if (is.null(vmem_kb)) {
    out <- suppressWarnings(system2(rscript, shQuote(script), env = env, stdout = TRUE,
                                    stderr = TRUE, timeout = timeout))
  } else {
    cmd <- sprintf("ulimit -v %d && exec %s %s", as.integer(vmem_kb), shQuote(rscript), shQuote(script))
    out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), env = env, stdout = TRUE,
                                    stderr = TRUE, timeout = timeout))
  }
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, out = out)
}

# R code for a child: interrupted(expr, delay) evaluates expr while a shell
# sends this R a SIGINT `delay` seconds on; it returns the outcome (the classes
# of the interrupt condition, an error message, or the value) and the seconds
# from the signal to the end of the call.
interrupt_code <- c(
  "interrupted <- function(expr, delay) {",
  "  stamp <- tempfile()",
  "  # In a subshell: system() must not wait for the sleep.",
  "  system(sprintf('(sleep %.3f; date +%%s.%%N > %s; kill -INT %d)', delay, stamp, Sys.getpid()),",
  "         wait = FALSE)",
  "  outcome <- tryCatch(expr, interrupt = function(c) class(c), error = conditionMessage)",
  "  list(outcome = outcome, seconds = as.numeric(Sys.time()) - as.numeric(readLines(stamp)))",
  "}")

skip_without_child <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(!nzchar(system.file(package = "tarnwick")), "tarnwick is not installed")
}

# Resident size of this process in Mb (NA off Linux).
rss_mb <- function() {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

heap_mb <- function() sum(gc()[, 2])

# Under tools/sanitize.sh the sanitizer runtime is preloaded: it holds freed
# memory in quarantine (so the resident size says nothing) and reserves more
# address space than ulimit -v allows. tools/valgrind.sh sets
# TARNWICK_MEMCHECK, for the same reasons.
under_memory_tool <- function() {
  grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE) || nzchar(Sys.getenv("TARNWICK_MEMCHECK"))
}
