# Tests use two threads at most, for the team and for a threaded BLAS, unless
# the caller chose a team with OMP_NUM_THREADS. RhpcBLASctl sets both inside
# this R (tests/testthat.R starts a second R where it is missing). Children
# started by the tests choose their own.
if (!nzchar(Sys.getenv("OMP_NUM_THREADS")) && requireNamespace("RhpcBLASctl", quietly = TRUE)) {
  RhpcBLASctl::blas_set_num_threads(min(2L, RhpcBLASctl::blas_get_num_procs()))
  RhpcBLASctl::omp_set_num_threads(min(2L, RhpcBLASctl::omp_get_max_threads()))
}

# The processors this process may run on (its affinity, which
# parallel::detectCores() ignores); nproc would report OMP_NUM_THREADS.
usable_cpus <- function() {
  as.integer(system2("env", c("-u", "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT", "nproc"), stdout = TRUE))
}
