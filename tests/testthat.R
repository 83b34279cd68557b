# The OpenMP runtime reads OMP_NUM_THREADS once, when R starts, so the suite
# runs in an R started with a two-thread team unless the caller chose one.
if (.Platform$OS.type == "unix" && !nzchar(Sys.getenv("OMP_NUM_THREADS"))) {
  status <- system2(file.path(R.home("bin"), "Rscript"), "testthat.R",
                    env = "OMP_NUM_THREADS=2")
  quit(save = "no", status = status)
}

library(testthat)
library(tarnwick)

test_check("tarnwick")
