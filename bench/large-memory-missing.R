# Peak memory of hogsvd(u = FALSE, na = "omit") on the on-disk input of
# bench/large-memory.R with rows holding missing values in every block, and of
# the same file as one experiment of a MultiAssayExperiment (its columns a
# delayed subset on the primaries it shares with an in-memory experiment):
# both must read the file a block at a time, within the budget of
# bench/large-memory.R (peak at most 300 MB above the session). A
# 1,000,000 x 250 HDF5 input (about 2 GB, written in blocks to a temporary
# file) with one row in 500 holding an NA or NaN, next to a 200,000 x 250 one
# in memory. Figures are VmHWM above the resident set before each call, in MB.
#   MALLOC_MMAP_THRESHOLD_=65536 MALLOC_TRIM_THRESHOLD_=65536 \
#     R_LIBS=/path/to/lib Rscript bench/large-memory-missing.R
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script_path), "setup.R"))
suppressPackageStartupMessages({
  library(tarnwick)
  library(HDF5Array)
  library(MultiAssayExperiment)
})
measure <- function(label, x, ...) {
  invisible(gc())
  base <- status_mb("VmRSS")
  reset_peak()
  seconds <- system.time(fit <- hogsvd(x, u = FALSE, ...))[["elapsed"]]
  cat(sprintf("%-58s %6.1f s, peak %5.0f MB above the session's %5.0f MB\n",
              label, seconds, status_mb("VmHWM") - base, base))
  cat(sprintf("  rows left out: %s\n", paste(names(fit$omitted), fit$omitted, collapse = ", ")))
  invisible(fit)
}
set.seed(1)
rows <- 1e6L
n <- 250L
path <- tempfile(fileext = ".h5")
sink <- HDF5RealizationSink(c(rows, n), type = "double", filepath = path, name = "x",
                            chunkdim = c(10000L, n))
grid <- RegularArrayGrid(c(rows, n), c(50000L, n))
for (b in seq_along(grid)) {
  block <- matrix(rnorm(50000 * n), 50000)
  gaps <- seq(250L, 50000L, by = 500L) # 100 rows of each written block, in columns 1 to 100
  block[cbind(gaps, seq_along(gaps))] <- c(NA, NaN)
  write_block(sink, grid[[b]], block)
}
close(sink)
disk <- as(sink, "DelayedArray")
memory <- matrix(rnorm(2e5 * n), 2e5)
fit <- measure("on disk 1e6 x 250 with NA rows + in memory 2e5 x 250",
               list(disk = disk, memory = memory), na = "omit")

# The same two as experiments over patients that overlap in 245 of 250: the
# rows whose missing value lies in one of the 5 columns left out are kept.
patients <- sprintf("patient%03d", 1:255)
colnames(disk) <- sprintf("d%03d", 1:250)
colnames(memory) <- sprintf("m%03d", 1:250)
smap <- S4Vectors::DataFrame(
  assay = rep(c("disk", "memory"), each = n),
  primary = c(patients[1:250], patients[6:255]),
  colname = c(colnames(disk), colnames(memory)))
mae <- MultiAssayExperiment(ExperimentList(disk = disk, memory = memory),
                            colData = S4Vectors::DataFrame(row.names = patients), sampleMap = smap)
mae_fit <- measure("the same as a MultiAssayExperiment, 245 shared patients", mae, na = "omit")
unlink(path)
