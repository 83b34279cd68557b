# Tests use two threads at most; tests/testthat/helper-threads.R sets the team
# with RhpcBLASctl. Without it, unless the caller chose a team, the suite runs
# in an R started with OMP_NUM_THREADS=2, since the OpenMP runtime reads the
# variable only when it starts.
if (.Platform$OS.type == "unix" && !nzchar(Sys.getenv("OMP_NUM_THREADS")) &&
    !requireNamespace("RhpcBLASctl", quietly = TRUE)) {
  status <- system2(file.path(R.home("bin"), "Rscript"), "testthat.R",
                    env = "OMP_NUM_THREADS=2")
  quit(save = "no", status = status)
}

library(testthat)
library(tarnwick)

test_check("tarnwick")
