# Scale-out figures of hogsvd(): one on-disk input split into row ranges on
# 4 workers; 4 on-disk inputs on BatchtoolsParam's local cluster functions;
# the peak memory of u = TRUE with the U of an on-disk input written to disk;
# MulticoreParam(4) with u = TRUE on in-memory inputs. Every parallel result
# is compared with the serial one (v, values, sigma; U). Writes its HDF5
# inputs to --dir (default: tempdir()) and deletes them at the end.
# The peak figures were taken with MALLOC_MMAP_THRESHOLD_=65536
# MALLOC_TRIM_THRESHOLD_=65536 (as bench/large-memory.R), the timings without.
#   OPENBLAS_NUM_THREADS=1 R_LIBS=/path/to/lib Rscript bench/scale-out.R [--dir DIR] [--quick]
#     [--only one,batch,peak,compare,memory,tall,memory-u,floor,snow-memory] [--runs R] [--timers]
# memory-u is the u = TRUE case of memory alone, run --runs times (default 1);
# snow-memory: one tall in-memory input in ranges on SnowParam(4) (--runs too);
# --timers prints where its time goes (timers around the internals, and
# around each task on the workers). floor: the BLAS work of that case's
# reduction and U pass in 1 and in 4 forked processes side by side, without
# tarnwick.
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1L])
source(file.path(dirname(script_path), "setup.R"))
suppressPackageStartupMessages({
  library(tarnwick)
  library(HDF5Array)
  library(BiocParallel)
})
dir <- opt("dir", tempdir())
only <- strsplit(opt("only", "one,batch,peak,compare,memory,tall"), ",")[[1L]]
workers <- 4L
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# The largest differences of a parallel result from the serial one: v and
# U absolute (unit columns), values and sigma relative; U a block of rows at
# a time (an on-disk U need not fit in memory).
differences <- function(a, b) {
  du <- if (!is.null(a$u)) max(mapply(function(x, y) {
    starts <- seq(1L, nrow(x), by = 100000L)
    max(vapply(starts, function(s) {
      r <- s:min(nrow(x), s + 99999L)
      max(abs(as.matrix(x[r, , drop = FALSE]) - as.matrix(y[r, , drop = FALSE])))
    }, numeric(1L)))
  }, a$u, b$u))
  sprintf("v %.1e, values %.1e, sigma %.1e, U %s", max(abs(a$v - b$v)),
          max(abs(a$values - b$values) / abs(a$values)), max(abs(a$sigma - b$sigma) / abs(a$sigma)),
          if (is.null(du)) "-" else sprintf("%.1e", du))
}
report <- function(case, serial, parallel, a, b) {
  cat(sprintf("%-66s serial %6.1f s, workers %6.1f s: %4.2fx; %s\n", case, serial, parallel,
              serial / parallel, differences(a, b)))
}
load_average <- function() readLines("/proc/loadavg")

# An HDF5 matrix of `rows` x `cols` normal values with columns on different
# scales, written in blocks of whole rows (uncompressed chunks of 10,000
# rows).
write_input <- function(path, rows, cols, seed) {
  unlink(path)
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
  # Random doubles do not compress: U is written without (HDF5Array's
  # dump level is 6 by default).
  setHDF5DumpCompressionLevel(0L)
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
    Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), "; load average:", load_average(), "\n")
cat("df:", system2("df", c("-h", dir), stdout = TRUE)[2], "\n")
cat("v, U: largest absolute difference from serial; values, sigma: largest relative one\n")
rows <- if (quick) 400000L else 4000000L

# One on-disk input of `rows` x 100 next to a small one, split into row
# ranges on 4 workers.
one_input <- function(one) {
  x1 <- list(disk = one, small = matrix(rnorm(5000 * 100), 5000))
  ts <- elapsed(a <- hogsvd(x1, u = FALSE))
  for (make in list(function() SnowParam(workers), function() MulticoreParam(workers))) {
    param <- make()
    tp <- elapsed(b <- hogsvd(x1, u = FALSE, BPPARAM = param))
    report(sprintf("1 on disk %d x 100 (+ 5000 x 100), %s(4), u = FALSE", rows, class(param)[1L]),
           ts, tp, a, b)
  }
}

# Four on-disk inputs, the quarters of that file, on BatchtoolsParam's local
# cluster functions; batchtools polls every 0.5 s (a configuration file)
# instead of its default 5 s and more.
batch_inputs <- function(one) {
  conf <- file.path(dir, "batchtools.conf.R")
  writeLines("sleep <- 0.5", conf)
  on.exit(unlink(conf))
  quarter <- rows %/% 4L
  # Subsets by a compact sequence: each input then travels as its file's
  # path and two numbers, as a whole file would (an index of a million
  # integers would be 4 MB written to the registry per job, gzipped).
  x4 <- lapply(1:4, function(i) one[seq.int((i - 1L) * quarter + 1L, i * quarter), ])
  ts <- elapsed(a <- hogsvd(x4, u = FALSE))
  for (cluster in c("multicore", "socket")) {
    param <- BatchtoolsParam(workers = workers, cluster = cluster, registryargs = batchtoolsRegistryargs(
      file.dir = file.path(dir, "registry"), conf.file = conf))
    tp <- elapsed(b <- suppressMessages(hogsvd(x4, u = FALSE, BPPARAM = param)))
    report(sprintf("4 on disk %d x 100, BatchtoolsParam(4, \"%s\"), u = FALSE", quarter, cluster),
           ts, tp, a, b)
    # Started beforehand: the registry's creation and its removal (which
    # waits 5 s) are not part of the call.
    tstart <- elapsed(suppressMessages(bpstart(param)))
    # batchtools' own cost of a call: nothing to do, and 4 jobs of 3 s.
    tempty <- elapsed(suppressMessages(bplapply(1:4, identity, BPPARAM = param)))
    tsleep <- elapsed(suppressMessages(bplapply(1:4, function(i) Sys.sleep(3), BPPARAM = param)))
    cat(sprintf("  bplapply on it: 4 empty jobs %.1f s, 4 jobs of Sys.sleep(3) %.1f s\n", tempty, tsleep))
    tp <- elapsed(b <- suppressMessages(hogsvd(x4, u = FALSE, BPPARAM = param)))
    tstop <- elapsed(suppressMessages(bpstop(param)))
    report(sprintf("  the same, started beforehand (%.1f s to start, %.1f s to stop)", tstart, tstop),
           ts, tp, a, b)
  }
}

if (any(c("one", "batch") %in% only)) {
  path <- file.path(dir, "scale-out-one.h5")
  cat(sprintf("writing %d x 100 (%.2f GB): %.1f s\n", rows, rows * 100 * 8 / 2^30,
              elapsed(one <- write_input(path, rows, 100L, 1))))
  if ("one" %in% only) one_input(one)
  if ("batch" %in% only) batch_inputs(one)
  unlink(path)
}

# u = TRUE with an on-disk input of 1,000,000 x 250 next to one in memory:
# the peak, in a child of its own for each size of the in-memory input; then
# serial against MulticoreParam(4), the U of the on-disk input on disk.
if (any(c("peak", "compare") %in% only)) {
  big <- file.path(dir, "scale-out-peak.h5")
  big_rows <- if (quick) 100000L else 1000000L
  cat(sprintf("writing %d x 250 (%.2f GB): %.1f s\n", big_rows, big_rows * 250 * 8 / 2^30,
              elapsed(disk <- write_input(big, big_rows, 250L, 2))))
  for (memory_rows in if ("peak" %in% only) c(50000L, 200000L)) {
    out <- system2(rscript, c(shQuote(script_path), "--role", "peak", "--path", shQuote(big), "--dir",
                              shQuote(dir), "--memory_rows", memory_rows), stdout = TRUE, stderr = TRUE)
    cat(out, sep = "\n")
  }
  setHDF5DumpCompressionLevel(0L)
}
if ("compare" %in% only) {
  xp <- list(disk = disk, memory = matrix(rnorm(50000 * 250), 50000))
  u_dir <- file.path(dir, "u-compare")
  dir.create(u_dir)
  ts <- elapsed(a <- hogsvd(xp, u_dir = u_dir))
  tp <- elapsed(b <- hogsvd(xp, u_dir = u_dir, BPPARAM = MulticoreParam(workers)))
  report(sprintf("on disk %d x 250 + 50000 x 250, MulticoreParam(4), u = TRUE", big_rows), ts, tp, a, b)
  cat(sprintf("  U of the on-disk input: %s over %d files with workers\n", class(b$u$disk)[1L],
              length(unique(unlist(DelayedArray::seedApply(b$u$disk, DelayedArray::path))))))
  unlink(u_dir, recursive = TRUE)
}
if (any(c("peak", "compare") %in% only)) unlink(big)

# MulticoreParam(4) on 4 in-memory inputs, u = FALSE and TRUE.
mem_rows <- if (quick) 50000L else 300000L
memory_inputs <- function() {
  set.seed(7)
  lapply(1:4, function(i) {
    matrix(rnorm(mem_rows * 100), mem_rows) * rep(exp(rnorm(100, sd = 0.5)), each = mem_rows)
  })
}
if ("memory" %in% only) {
  xm <- memory_inputs()
  for (u in c(FALSE, TRUE)) {
    ts <- elapsed(a <- hogsvd(xm, u = u))
    tp <- elapsed(b <- hogsvd(xm, u = u, BPPARAM = MulticoreParam(workers)))
    report(sprintf("4 in memory %d x 100, MulticoreParam(4), u = %s", mem_rows, u), ts, tp, a, b)
  }
}
# One tall in-memory input split into ranges on SnowParam(4), started
# beforehand: each range's task is sent its own rows (run against an install
# of the earlier code, which sent each the whole input, for the figure before).
if ("snow-memory" %in% only) {
  snow_rows <- if (quick) 100000L else 1000000L
  set.seed(10)
  xs <- list(tall = matrix(rnorm(snow_rows * 100), snow_rows), small = matrix(rnorm(5000 * 100), 5000))
  for (r in seq_len(as.integer(opt("runs", "1")))) {
    ts <- elapsed(a <- hogsvd(xs, u = FALSE))
    param <- SnowParam(workers)
    bpstart(param)
    tp <- elapsed(b <- hogsvd(xs, u = FALSE, BPPARAM = param))
    bpstop(param)
    report(sprintf("in memory %d x 100 (+ 5000 x 100), SnowParam(4), u = FALSE", snow_rows), ts, tp, a, b)
  }
}
# The serial cost of the ranges and their tree: one tall in-memory input
# (run against an install of the earlier code for the figure before).
if ("tall" %in% only) {
  tall_rows <- if (quick) 400000L else 2000000L
  set.seed(9)
  xt <- list(tall = matrix(rnorm(tall_rows * 100), tall_rows), small = matrix(rnorm(5000 * 100), 5000))
  times <- vapply(1:3, function(r) elapsed(hogsvd(xt, u = FALSE)), numeric(1L))
  cat(sprintf("serial, in memory %d x 100 (+ 5000 x 100), u = FALSE: %s s (3 runs), tarnwick in %s\n",
              tall_rows, paste(sprintf("%.1f", times), collapse = ", "), dirname(find.package("tarnwick"))))
}

# Timers around tarnwick's internals: each call's (and each worker task's)
# elapsed time appended to a log as "name pid start seconds".
timer_log <- file.path(dir, "scale-out-timers.txt")
timed_names <- c("start_workers", "reduce_inputs", "stack_factor", "left_bases", "run_jobs",
                 "read_results", "reduce_ranges", "u_pass", "through_file")
add_timers <- function() {
  ns <- asNamespace("tarnwick")
  for (name in intersect(timed_names, ls(ns))) {
    local({
      orig <- get(name, envir = ns)
      this <- name
      assignInNamespace(this, function(...) {
        t0 <- as.numeric(Sys.time())
        on.exit(cat(sprintf("%s %d %.3f %.3f\n", this, Sys.getpid(), t0, as.numeric(Sys.time()) - t0),
                    file = timer_log, append = TRUE))
        orig(...)
      }, ns = "tarnwick")
    })
  }
}
show_timers <- function(label) {
  if (!file.exists(timer_log)) return(invisible(NULL))
  t <- read.table(timer_log, col.names = c("name", "pid", "start", "seconds"))
  unlink(timer_log)
  parent <- Sys.getpid()
  begin <- min(t$start)
  cat(sprintf("  %s:", label))
  for (name in intersect(timed_names, unique(t$name))) {
    s <- t[t$name == name, ]
    where <- if (all(s$pid == parent)) "" else " (workers)"
    cat(sprintf(" %s%s %s;", name, where, if (nrow(s) == 1L) sprintf("%.2f", s$seconds) else
      sprintf("%d x %.2f-%.2f (ends %.2f-%.2f)", nrow(s), min(s$seconds), max(s$seconds),
              min(s$start + s$seconds - begin), max(s$start + s$seconds - begin))))
  }
  cat("\n")
}
if ("memory-u" %in% only) {
  xm <- memory_inputs()
  if (flag("timers")) add_timers()
  for (r in seq_len(as.integer(opt("runs", "1")))) {
    unlink(timer_log)
    ts <- elapsed(a <- hogsvd(xm, u = TRUE))
    show_timers("serial")
    tp <- elapsed(b <- hogsvd(xm, u = TRUE, BPPARAM = MulticoreParam(workers)))
    show_timers("MulticoreParam(4)")
    report(sprintf("4 in memory %d x 100, MulticoreParam(4), u = TRUE", mem_rows), ts, tp, a, b)
    rm(a, b)
    invisible(gc())
  }
}

# The floor without tarnwick: the reduction's QRs and the U pass's product
# (each of 4 matrices times a 100 x 100 matrix in blocks of the in-memory
# block's rows), in one process, then in 4 forked processes at once (one
# matrix each); the product with its result written to /dev/shm and read
# back whole.
if ("floor" %in% only) {
  xm <- memory_inputs()
  set.seed(8)
  m <- matrix(rnorm(100 * 100), 100)
  block <- 5242L
  work <- function(x, write = FALSE) {
    out <- matrix(0, nrow(x), 100)
    for (s in seq.int(1L, nrow(x), by = block)) {
      r <- s:min(nrow(x), s + block - 1L)
      out[r, ] <- x[r, , drop = FALSE] %*% m
    }
    if (!write) return(dim(out))
    path <- tempfile("floor", tmpdir = "/dev/shm", fileext = ".bin")
    writeBin(as.vector(out), path)
    path
  }
  # The reduction's: QRs of [factor; next block], in the same blocks.
  reduce_work <- function(x) {
    R <- NULL
    for (s in seq.int(1L, nrow(x), by = block)) {
      q <- qr(rbind(R, x[s:min(nrow(x), s + block - 1L), , drop = FALSE]), LAPACK = TRUE)
      R <- qr.R(q)[, order(q$pivot), drop = FALSE]
    }
    dim(R)
  }
  # The same work in one process, then in 4 forked ones side by side.
  side_by_side <- function(label, f, runs) {
    for (r in seq_len(runs)) {
      one <- vapply(xm, function(x) elapsed(f(x)), numeric(1L))
      side <- elapsed(times <- parallel::mclapply(xm, function(x) elapsed(f(x)), mc.cores = 4L))
      cat(sprintf(paste0("%s, one process: %s s (sum %.2f); 4 forked side by side: each %s s, ",
                         "all %.2f s (with forking); the sum over the slowest: %.2fx\n"),
                  label, paste(sprintf("%.2f", one), collapse = ", "), sum(one),
                  paste(sprintf("%.2f", unlist(times)), collapse = ", "), side, sum(one) / max(unlist(times))))
    }
  }
  side_by_side("reduction work", reduce_work, 2L)
  side_by_side("U pass work", work, 3L)
  for (r in 1:3) {
    side <- elapsed(paths <- parallel::mclapply(xm, work, write = TRUE, mc.cores = 4L))
    back <- elapsed(for (p in paths) {
      v <- readBin(p, "double", mem_rows * 100)
      dim(v) <- c(mem_rows, 100L)
      unlink(p)
    })
    cat(sprintf("4 forked, written to /dev/shm: %.2f s, read back (readBin) %.2f s\n", side, back))
  }
}
cat("load average at the end:", load_average(), "\n")
