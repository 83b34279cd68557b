# The thread team is sized when the package loads; tests in this process use
# at most two threads (children choose their own).
if (!nzchar(Sys.getenv("OMP_NUM_THREADS"))) Sys.setenv(OMP_NUM_THREADS = "2")
library(testthat)
library(tarnwick)

test_check("tarnwick")
