# Internal: what the loaded OpenBLAS reports, c(parallel = 0 sequential,
# 1 pthreads, 2 OpenMP, threads = its thread setting); -1 without OpenBLAS.
# Used by the tests and bench/run.R.
openblas_state <- function() {
  stats::setNames(.Call(`_tarnwick_openblas_state`), c("parallel", "threads"))
}
