# Interrupts and forked children, under the BLAS that R loads (choose a build
# with LD_LIBRARY_PATH and R_LD_LIBRARY_PATH, see README.md; OpenBLAS gets
# as many threads as there are cores):
#
#   Rscript bench/interrupt.R [--rounds 20]
#
# For a team of one and of all cores, each in a child R:
#   * SIGINT during phase 1 and during phase 2 of 40 inputs of 500 x 400,
#     `rounds` times each: seconds from the signal to R's interrupt condition,
#     resident size after each round, and the BLAS thread setting after;
#   * `rounds` rounds of four forked children (mcparallel(), as mclapply()
#     forks) computing S after a call in the parent, each round with a time
#     limit: hangs, and S as the parent's.
# Figures are printed, never asserted. Run with R_LIBS pointing at the library
# tarnwick is installed in.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1L]
}
rounds <- as.integer(opt("rounds", "20"))
threads <- opt("threads", "")

if (!nzchar(threads)) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  cat("BLAS:", La_library(), "\n")
  for (t in unique(c(1L, parallel::detectCores()))) {
    cat(sprintf("\n== team of %d\n", t))
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--rounds", rounds, "--threads", t),
            env = c(sprintf("OMP_NUM_THREADS=%d", t),
                    sprintf("OPENBLAS_NUM_THREADS=%d", parallel::detectCores())))
  }
  quit(save = "no")
}

suppressPackageStartupMessages(library(tarnwick))
rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
blas_threads <- function() {
  if (requireNamespace("RhpcBLASctl", quietly = TRUE)) RhpcBLASctl::blas_get_num_procs() else NA
}

set.seed(1)
D <- lapply(1:40, function(i) matrix(rnorm(500 * 400), 500, 400))
# Armadillo's console line of the failing call is not wanted here.
took <- function(n) {
  seconds <- NA
  capture.output(seconds <- system.time(try(calcNormS(D, n), silent = TRUE))[["elapsed"]],
                 type = "message")
  seconds
}
invisible(took(401))
phase1 <- took(401)  # n off by one: phase 2 fails at its first pair
cat(sprintf("uninterrupted phase 1: %.3f s (phase 2 takes about 35 times as long)\n", phase1))

# Seconds from SIGINT, sent `delay` seconds after the call starts, to the
# interrupt condition; NA if the call was not interrupted.
stop_after <- function(delay) {
  stamp <- tempfile()
  system(sprintf("(sleep %.3f; date +%%s.%%N > %s; kill -INT %d)", delay, stamp, Sys.getpid()),
         wait = FALSE)
  got <- FALSE
  # R writes an empty line to the console when it takes the interrupt.
  capture.output(got <- tryCatch({
    calcNormS(D, 400)
    FALSE
  }, interrupt = function(c) TRUE), type = "message")
  end <- as.numeric(Sys.time())
  Sys.sleep(0.05)  # a signal that comes after the call must not hit the next round
  if (got) end - as.numeric(readLines(stamp)) else NA
}

blas_before <- blas_threads()
delays <- c("phase 1" = phase1 / 2, "phase 2" = 1.5 * phase1 + 0.2)
latency <- matrix(NA, rounds, 2, dimnames = list(NULL, names(delays)))
rss <- numeric(rounds)
for (r in seq_len(rounds)) {
  for (p in names(delays)) latency[r, p] <- stop_after(delays[[p]])
  gc()
  rss[r] <- rss_mb()
}
for (p in names(delays)) {
  x <- latency[, p]
  cat(sprintf("%s (signal at %.3f s): %d of %d interrupted; stop after the signal median %.3f s, max %.3f s\n",
              p, delays[[p]], sum(!is.na(x)), rounds, median(x, na.rm = TRUE), max(x, na.rm = TRUE)))
}
cat(sprintf("resident size after rounds 1, %d, %d: %.1f, %.1f, %.1f MB\n", rounds %/% 2, rounds,
            rss[1], rss[rounds %/% 2], rss[rounds]))
cat(sprintf("BLAS thread setting before %s, after %s\n", blas_before, blas_threads()))
S <- calcNormS(D[1:5], 400)
cat("next call equals plain R:", isTRUE(all.equal(S, local({
  A <- lapply(D[1:5], crossprod)
  Reduce(`+`, lapply(1:4, function(i) Reduce(`+`, lapply((i + 1):5, function(j)
    A[[i]] %*% solve(A[[j]]) + A[[j]] %*% solve(A[[i]]))))) / 20
}))), "\n")

# Forked children after a team in the parent.
collect <- function(jobs, limit = 60) {
  got <- list()
  deadline <- Sys.time() + limit
  while (length(got) < length(jobs) && Sys.time() < deadline) {
    left <- Filter(function(job) !(as.character(job$pid) %in% names(got)), jobs)
    got <- c(got, parallel::mccollect(left, wait = FALSE, timeout = 1))
  }
  got
}
small <- D[1:6]
parent <- calcNormS(small, 400)
hangs <- 0L
same <- TRUE
started <- Sys.time()
for (r in seq_len(rounds)) {
  jobs <- lapply(1:4, function(k) parallel::mcparallel(calcNormS(small, 400)))
  results <- collect(jobs)
  if (length(results) < 4) {
    hangs <- hangs + 1L
    tools::pskill(vapply(jobs, `[[`, 0L, "pid"))
  }
  same <- same && all(vapply(results, function(s) isTRUE(all.equal(s, parent, tolerance = 1e-12)), NA))
}
cat(sprintf("forks: %d rounds of 4 children in %.1f s, %d hung, S as the parent's: %s\n", rounds,
            as.numeric(difftime(Sys.time(), started, units = "secs")), hangs, same))
