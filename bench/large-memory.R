# Peak memory of hogsvd(u = FALSE) on an on-disk and on a sparse input, in
# one R process (a quick check of what bench/hogsvd.R's large-data part
# measures at length): a 1,000,000 x 250 HDF5 input (about 2 GB, written in
# blocks to a temporary file) next to a 200,000 x 250 one in memory, and a
# 1,000,000 x 200 dgCMatrix at 1 % density next to a 50,000 x 200 one.
# Figures are VmHWM above the resident set before each call, in MB.
#   MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=65536 \
#     R_LIBS=/path/to/lib Rscript bench/large-memory.R
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script_path), "setup.R"))
suppressPackageStartupMessages({
  library(tarnwick)
  library(HDF5Array)
  library(Matrix)
})
measure <- function(label, x) {
  force(x) # built before the peak is reset: the inputs are not the call's own memory
  invisible(gc())
  base <- status_mb("VmRSS")
  reset_peak()
  seconds <- system.time(hogsvd(x, u = FALSE))[["elapsed"]]
  cat(sprintf("%-50s %6.1f s, peak %5.0f MB above the session's %5.0f MB\n",
              label, seconds, status_mb("VmHWM") - base, base))
}
set.seed(1)
path <- tempfile(fileext = ".h5")
sink <- HDF5RealizationSink(c(1e6L, 250L), type = "double", filepath = path, name = "x",
                            chunkdim = c(10000L, 250L))
grid <- RegularArrayGrid(c(1e6L, 250L), c(50000L, 250L))
for (b in seq_along(grid)) write_block(sink, grid[[b]], matrix(rnorm(50000 * 250), 50000))
close(sink)
measure("on disk 1e6 x 250 + in memory 2e5 x 250", list(disk = as(sink, "DelayedArray"),
                                                        memory = matrix(rnorm(2e5 * 250), 2e5)))
measure("sparse 1e6 x 200 at 1 % + in memory 5e4 x 200", list(sparse = rsparsematrix(1e6, 200, 0.01),
                                                              memory = matrix(rnorm(5e4 * 200), 5e4)))
unlink(path)
