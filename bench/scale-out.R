# Scale-out figures of hogsvd(): one on-disk input split into row ranges on
# 4 workers; 4 on-disk inputs on BatchtoolsParam's local cluster functions;
# the peak memory of u = TRUE with the U of an on-disk input written to disk;
# MulticoreParam(4) with u = TRUE on in-memory inputs. Every parallel result
# is compared with the serial one (v, values, sigma; U). Writes its HDF5
# inputs to --dir (default: tempdir()) and deletes them at the end.
#   OPENBLAS_NUM_THREADS=1 R_LIBS=/path/to/lib Rscript bench/scale-out.R [--dir DIR] [--quick]
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script_path), "setup.R"))
suppressPackageStartupMessages({
  library(tarnwick)
  library(HDF5Array)
  library(BiocParallel)
})
dir <- opt("dir", tempdir())
workers <- 4L
elapsed <- function(expr) system.time(expr)[["elapsed"]]
status_mb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The largest differences of a parallel result from the serial one.
differences <- function(a, b) {
  du <- if (!is.null(a$u)) max(mapply(function(x, y) max(abs(as.matrix(x) - as.matrix(y))), a$u, b$u))
  sprintf("v %.1e, values %.1e, sigma %.1e (relative), U %s", max(abs(a$v - b$v)),
          max(abs(a$values - b$values)), max(abs(a$sigma - b$sigma) / abs(a$sigma)),
          if (is.null(du)) "-" else sprintf("%.1e", du))
}
report <- function(case, serial, parallel, a, b) {
  cat(sprintf("%-62s serial %6.1f s, workers %6.1f s: %4.2fx; %s\n", case, serial, parallel,
              serial / parallel, differences(a, b)))
}

# An HDF5 matrix of `rows` x `cols` normal values with columns on different
# scales, written in blocks of whole rows (uncompressed chunks of 10,000
# rows).
write_input <- function(path, rows, cols, seed) {
  set.seed(seed)
  scales <- exp(rnorm(cols, sd = 0.5))
  sink <- HDF5RealizationSink(c(rows, cols), type = "double", filepath = path, name = "x",
                              chunkdim = c(10000L, cols), level = 0L)
  grid <- RegularArrayGrid(c(rows, cols), c(min(rows, 200000L), cols))
  for (b in seq_along(grid)) {
    r <- nrow(grid[[b]])
    write_block(sink, grid[[b]], matrix(rnorm(r * cols), r) * rep(scales, each = r))
  }
  close(sink)
  as(sink, "DelayedArray")
}

if (role == "peak") {
  # In a child of its own: the peak is that of this call alone.
  disk <- HDF5Array(opt("path"), "x")
  set.seed(3)
  memory <- matrix(rnorm(as.integer(opt("memory_rows")) * 250), ncol = 250)
  u_dir <- file.path(dir, "u-peak")
  dir.create(u_dir)
  invisible(gc())
  base <- status_mb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  seconds <- elapsed(fit <- hogsvd(list(disk = disk, memory = memory), u = TRUE, u_dir = u_dir))
  peak <- status_mb("VmHWM") - base
  cat(sprintf(paste0("u = TRUE, on disk %d x 250 + in memory %s x 250: %.1f s, peak %.0f MB above ",
                     "the session's %.0f MB; U of the on-disk input: class %s over %d file(s), %.0f MB ",
                     "on disk; U of the in-memory input: %.0f MB in memory\n"),
              nrow(disk), opt("memory_rows"), seconds, peak, base, class(fit$u$disk)[1L],
              length(dir(u_dir)), sum(file.size(dir(u_dir, full.names = TRUE))) / 2^20,
              as.numeric(object.size(fit$u$memory)) / 2^20))
  unlink(u_dir, recursive = TRUE)
  quit(save = "no")
}

cat("scale-out benchmark,", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat("cores:", parallel::detectCores(), "; BLAS threads: OPENBLAS_NUM_THREADS =",
    Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), "\n")
cat("df:", system2("df", c("-h", dir), stdout = TRUE)[2], "\n")
rows <- if (quick) 400000L else 4000000L

# One on-disk input, split into row ranges on 4 workers.
path <- file.path(dir, "scale-out-one.h5")
cat(sprintf("writing %d x 100 (%.2f GB): %.1f s\n", rows, rows * 100 * 8 / 2^30,
            elapsed(one <- write_input(path, rows, 100L, 1))))
small <- matrix(rnorm(5000 * 100), 5000)
x1 <- list(disk = one, small = small)
ts <- elapsed(a <- hogsvd(x1, u = FALSE))
for (make in list(SnowParam = function() SnowParam(workers), MulticoreParam = function() MulticoreParam(workers))) {
  param <- make()
  tp <- elapsed(b <- hogsvd(x1, u = FALSE, BPPARAM = param))
  report(sprintf("1 on disk %d x 100 (+ 5000 x 100), %s(4), u = FALSE", rows, class(param)[1L]), ts, tp, a, b)
}

# Four on-disk inputs, the quarters of that file, on BatchtoolsParam's local
# cluster functions; batchtools polls every 0.5 s instead of its default 5 s
# and more.
conf <- file.path(dir, "batchtools.conf.R")
writeLines("sleep <- 0.5", conf)
quarter <- rows %/% 4L
x4 <- lapply(1:4, function(i) one[(i - 1L) * quarter + seq_len(quarter), ])
ts4 <- elapsed(a4 <- hogsvd(x4, u = FALSE))
for (cluster in c("multicore", "socket")) {
  param <- BatchtoolsParam(workers = workers, cluster = cluster, registryargs = batchtoolsRegistryargs(
    file.dir = file.path(dir, "registry"), conf.file = conf))
  tp <- elapsed(b4 <- suppressMessages(hogsvd(x4, u = FALSE, BPPARAM = param)))
  report(sprintf("4 on disk %d x 100, BatchtoolsParam(4, \"%s\"), u = FALSE", quarter, cluster), ts4, tp, a4, b4)
}
rm(a, b, a4, b4)
unlink(path)

# u = TRUE with an on-disk input of 1,000,000 x 250 next to one in memory, in
# a child of its own each.
big <- file.path(dir, "scale-out-peak.h5")
big_rows <- if (quick) 100000L else 1000000L
cat(sprintf("writing %d x 250 (%.2f GB): %.1f s\n", big_rows, big_rows * 250 * 8 / 2^30,
            elapsed(write_input(big, big_rows, 250L, 2))))
for (memory_rows in c(50000L, 200000L)) {
  out <- system2(rscript, c(shQuote(script_path), "--role", "peak", "--path", shQuote(big), "--dir",
                            shQuote(dir), "--memory_rows", memory_rows), stdout = TRUE, stderr = TRUE)
  cat(out, sep = "\n")
}
unlink(big)

# MulticoreParam(4), u = TRUE, on 4 in-memory inputs.
mem_rows <- if (quick) 50000L else 300000L
set.seed(7)
xm <- lapply(1:4, function(i) matrix(rnorm(mem_rows * 100), mem_rows) * rep(exp(rnorm(100, sd = 0.5)), each = mem_rows))
for (u in c(FALSE, TRUE)) {
  ts <- elapsed(a <- hogsvd(xm, u = u))
  tp <- elapsed(b <- hogsvd(xm, u = u, BPPARAM = MulticoreParam(workers)))
  report(sprintf("4 in memory %d x 100, MulticoreParam(4), u = %s", mem_rows, u), ts, tp, a, b)
}
unlink(conf)
