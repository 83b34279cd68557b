# Benchmark of hogsvd(): against one QR of the stacked data and the previous
# hogsvd(), where the time goes, peak memory, on-disk and sparse inputs, and
# BiocParallel workers, for each BLAS build.
#
#   Rscript bench/hogsvd.R                       # every BLAS found, all parts
#   Rscript bench/hogsvd.R --quick               # smoke run, smaller data
#   Rscript bench/hogsvd.R --blas reference      # reference|openblas-pthread|openblas-openmp|all
#   Rscript bench/hogsvd.R --part memory-speed   # memory-speed|shapes|large-data|all
#   Rscript bench/hogsvd.R --part shapes --base-lib DIR   # shapes also with an earlier install
#
# "memory-speed" runs for every chosen BLAS build; "large-data" (HDF5, sparse,
# workers) runs with the first chosen build only (--large-blas NAME to pick
# another), since its workers each use one BLAS and a threaded BLAS in four
# workers would need its own share of the cores. Every measurement runs in a
# child R, loaded with the BLAS through LD_LIBRARY_PATH as in bench/run.R;
# peak memory runs in a grandchild of its own, so its high-water mark is clean.
# Figures are printed, never asserted. Run with R_LIBS pointing at the library
# tarnwick is installed in, from a git checkout (the previous hogsvd() is read
# from commit 3be2105).

script_path <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1L]))
})
source(file.path(dirname(script_path), "setup.R"))

# glibc's mmap threshold fixed, so that freed large blocks leave the resident
# set and a high-water mark is the call's own, not an earlier call's heap.
malloc_env <- c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=65536")

# An Rscript child of this script with a clean thread environment plus `env`.
run_child <- function(child_args, env = character(), stdout = "") {
  unset <- c("-u", "OMP_NUM_THREADS", "-u", "OPENBLAS_NUM_THREADS",
             "-u", "GOTO_NUM_THREADS", "-u", "OMP_DYNAMIC")
  status <- system2("env", c(unset, env, rscript, "--vanilla", shQuote(script_path), child_args,
                             if (quick) "--quick"),
                    stdout = stdout, stderr = "")
  if (status != 0) warning("child ", child_args[2], " exited with status ", status, call. = FALSE)
  status
}

child_result <- function(child_args, env = character()) {
  f <- tempfile(fileext = ".rds")
  run_child(c(child_args, "--out", f), env)
  if (file.exists(f)) readRDS(f) else NULL
}

now <- function() proc.time()[["elapsed"]]
elapsed <- function(expr) {
  t0 <- now()
  force(expr)
  now() - t0
}

# Peak resident memory of f() above the resident set just before it, in MB,
# and its time.
peak_of <- function(f) {
  gc()
  reset_peak()
  rss0 <- status_mb("VmRSS")
  t <- elapsed(r <- f())
  list(peak_mb = status_mb("VmHWM") - rss0, rss0_mb = rss0, time = t, value = r)
}

loaded_blas <- function() {
  maps <- readLines("/proc/self/maps")
  libs <- unique(sub("^.* ", "", grep("blas|lapack", maps, value = TRUE)))
  libs[!grepl("/R/modules/", libs)]
}
load_now <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
mb <- function(bytes) bytes / 2^20

# ---- the data --------------------------------------------------------------

# Gaussian inputs with columns scaled differently in each input, so that the
# components have distinct eigenvalues as in real data (iid inputs would put
# nearly all of them in the common space).
workloads <- list(
  "tall" = list(N = 3, rows = 200000, n = 100),
  "near-square" = list(N = 50, rows = 400, n = 300),
  "paper-sized" = list(N = 3, rows = 6000, n = 17)
)
if (quick) {
  workloads$tall$rows <- 50000
  workloads$`near-square`$N <- 20
}

make_data <- function(w, seed = 1) {
  set.seed(seed)
  lapply(seq_len(w$N), function(i) {
    s <- exp(rnorm(w$n, sd = 0.5))
    matrix(rnorm(w$rows * w$n), w$rows, w$n) * rep(s, each = w$rows)
  })
}

# The previous hogsvd(), from a file of its source, in an environment inside
# tarnwick's namespace (for calcNormS and the helpers it did not define).
load_old <- function(path) {
  env <- new.env(parent = asNamespace("tarnwick"))
  sys.source(path, envir = env)
  env$hogsvd
}

# hogsvd()'s steps one by one, as its body calls them, each timed; the U pass
# (left_bases) is timed apart from the rest of assemble().
ns_fun <- function(name) get(name, envir = asNamespace("tarnwick"))
step_times <- function(x, u = TRUE, weight = 0, tol = 1e-6) {
  tm <- c()
  t0 <- now()
  inputs <- ns_fun("check_inputs")(x, 1L)
  settings <- ns_fun("hogsvd_settings")(tol, weight, "orthogonal", u, NULL, NULL, FALSE, "none", inputs)
  workers <- ns_fun("start_workers")(settings)
  tm["checks"] <- now() - t0
  t0 <- now()
  pieces <- ns_fun("reduce_inputs")(inputs, settings, workers)
  scales <- ns_fun("input_scales")(pieces, inputs, settings$scale)
  pieces <- ns_fun("scale_pieces")(pieces, scales)
  tm["reduce_inputs"] <- now() - t0
  t0 <- now()
  f <- ns_fun("stack_factor")(pieces, inputs, settings, scales)
  tm["stack_factor"] <- now() - t0
  rm(pieces)
  t0 <- now()
  eig <- ns_fun("orthogonal_eigen")(f, inputs, settings)
  tm["orthogonal_eigen"] <- now() - t0
  t0 <- now()
  eig <- ns_fun("rebase_groups")(eig, f, settings)
  tm["rebase_groups"] <- now() - t0
  t0 <- now()
  eig <- ns_fun("orient")(eig, f)
  tm["orient"] <- now() - t0
  comp <- paste0("C", seq_len(ncol(eig$Z)))
  if (u) {
    t0 <- now()
    ns_fun("left_bases")(eig, f, inputs, settings, workers, comp, ns_fun("u_defined_of")(eig$sigma))
    tm["U pass (left_bases)"] <- now() - t0
  }
  settings$u <- FALSE
  t0 <- now()
  ns_fun("assemble")(eig, f, inputs, settings, workers)
  tm["rest of assemble"] <- now() - t0
  list(times = tm, f = f, inputs = inputs, settings = settings)
}

# T of the orthogonal route, its inverses formed anew.
t_by_inverses <- function(f, st) {
  f$inverse_sum <- ns_fun("inverse_sum")(f$W, 0, NULL, NULL)
  ns_fun("orthogonal_eigen")(f, st$inputs, st$settings)$T_z
}

# Inside reduce_input() for one input: reading the blocks, the finite check,
# the rbind with the factor so far, and the QR; and, apart from it, an
# unpivoted blocked QR (dgeqrf) of the same matrices, the QR the reduction
# needs (only R'R = D'D matters there).
reduce_parts <- function(m, size) {
  tm <- c(read_rows = 0, check_finite = 0, rbind = 0, qr = 0, "dgeqrf instead" = NA)
  if (is.loaded("unpivoted_r")) tm["dgeqrf instead"] <- 0
  R <- NULL
  for (rows in ns_fun("row_blocks")(nrow(m), size)) {
    t0 <- now(); b <- ns_fun("read_rows")(m, rows); tm["read_rows"] <- tm["read_rows"] + now() - t0
    t0 <- now(); ns_fun("check_finite")(b, "x"); tm["check_finite"] <- tm["check_finite"] + now() - t0
    t0 <- now(); a <- rbind(R, b); tm["rbind"] <- tm["rbind"] + now() - t0
    t0 <- now(); R <- ns_fun("unpivoted_factor")(a); tm["qr"] <- tm["qr"] + now() - t0
    if (is.loaded("unpivoted_r")) {
      t0 <- now(); .Call("unpivoted_r", a); tm["dgeqrf instead"] <- tm["dgeqrf instead"] + now() - t0
    }
  }
  tm
}

# Seconds per call for each function in `fns`, interleaved: each round runs
# every function once (or k times in a row for short calls, k calibrated so a
# sample takes about 0.2 s). Returns medians and the numbers of samples.
time_set <- function(fns, rounds, keep = FALSE) {
  kept <- list()
  first <- vapply(seq_along(fns), function(j) {
    t <- elapsed(v <- fns[[j]]())
    if (keep) kept[[j]] <<- v
    t
  }, 0)
  k <- pmax(1L, pmin(500L, as.integer(ceiling(0.2 / pmax(first, 1e-4)))))
  samples <- lapply(first, function(t) numeric(0))
  for (r in seq_len(rounds)) {
    for (j in seq_along(fns)) {
      # A long first run counts as a sample: no warm-up needed at that size.
      if (r == 1L && first[j] > 2) { samples[[j]] <- first[j]; next }
      samples[[j]] <- c(samples[[j]], elapsed(for (i in seq_len(k[j])) fns[[j]]()) / k[j])
    }
  }
  out <- data.frame(what = names(fns), time = vapply(samples, median, 0),
                    runs = lengths(samples), row.names = NULL)
  if (keep) attr(out, "values") <- kept
  out
}

print_blas <- function(blas) {
  si <- sessionInfo()
  cat("sessionInfo BLAS:   ", si$BLAS, "\n")
  cat("sessionInfo LAPACK: ", si$LAPACK, "\n")
  cat("La_library():       ", La_library(), "\n")
  cat("mapped:             ", paste(loaded_blas(), collapse = "\n                     "), "\n")
  cat("load (1/5/15 min):", load_now(), "\n")
}

# ---- grandchild: peak memory of one call on a memory-speed workload -------------

if (!is.null(opt("qrf")) && role != "driver") dyn.load(opt("qrf"))

if (role == "mem") {
  suppressMessages(library(tarnwick))
  w <- workloads[[opt("workload")]]
  what <- opt("what")
  D <- make_data(w)
  old_hogsvd <- if (what == "old") load_old(opt("old")) else NULL
  f <- switch(what,
    new = function() hogsvd(D),
    new_noU = function() hogsvd(D, u = FALSE),
    gram = function() hogsvd(D, method = "gram"),
    old = function() old_hogsvd(D),
    qr = function() qr(do.call(rbind, D), LAPACK = TRUE))
  r <- peak_of(f)
  r$value <- NULL
  saveRDS(r, opt("out"))
  quit(save = "no")
}

# ---- child: the memory-speed measurements for one BLAS build ---------------------

if (role == "memory-speed") {
  suppressMessages(library(tarnwick))
  blas <- opt("blas")
  cat("\n==================== hogsvd() against one QR, BLAS:", blas, "====================\n")
  print_blas(blas)
  old_hogsvd <- load_old(opt("old"))
  rounds <- if (quick) 2L else 3L
  out <- list()
  for (name in names(workloads)) {
    w <- workloads[[name]]
    D <- make_data(w)
    data_mb <- mb(w$N * w$rows * w$n * 8)
    cat(sprintf("\n--- %s: %d inputs of %d x %d (%.1f MB); load %s\n", name, w$N, w$rows, w$n,
                data_mb, load_now()))
    fns <- list(
      "qr(rbind(D), LAPACK = TRUE)" = function() qr(do.call(rbind, D), LAPACK = TRUE),
      "hogsvd()" = function() hogsvd(D),
      "hogsvd(u = FALSE)" = function() hogsvd(D, u = FALSE),
      "old hogsvd()" = function() old_hogsvd(D),
      "hogsvd(method = \"gram\")" = function() hogsvd(D, method = "gram"))
    tt <- time_set(fns, if (w$rows * w$N * w$n > 2e7) max(1L, rounds - 1L) else rounds, keep = TRUE)
    fits <- attr(tt, "values")
    attr(tt, "values") <- NULL
    tt$vs_qr <- tt$time / tt$time[1]
    print(tt, row.names = FALSE, digits = 4)

    # Agreement of the routes (v up to rounding; the old route squares the
    # condition numbers, so it agrees to fewer digits).
    a <- fits[[2]]; b <- fits[[4]]; g <- fits[[5]]
    cat(sprintf("max |v new - v old| %.1e, |v new - v gram| %.1e, max rel diff of values new/old %.1e\n",
                max(abs(a$v - b$v)), max(abs(a$v - g$v)), max(abs(a$values / b$values - 1))))
    rm(a, b, g, fits)

    st <- step_times(D)
    steps <- st$times
    cat("steps of hogsvd() (s):\n")
    print(round(steps, 4))
    cat(sprintf("sum of steps %.4f s\n", sum(steps)))
    parts <- NULL
    if (name == "tall") {
      size <- ns_fun("block_size")(NULL, w$n)
      # In the blocks block_pass() reads a base matrix in.
      parts <- reduce_parts(D[[1]], if (is.null(attr(size, "in_memory"))) size else attr(size, "in_memory"))
      cat("inside reduce_input(), first input (s):\n")
      print(round(parts, 4))
      tmm <- elapsed(for (i in seq_along(D)) D[[i]] %*% diag(w$n))
      cat(sprintf("D_i %%*%% (n x n) for all inputs, as the U pass does: %.4f s\n", tmm))
    }

    # T from calcNormS() of n x n factors of the blocks W_i (sum_i G_i = I
    # makes their S equal T) against the O(N) QR-based inverses.
    f <- st$f
    n <- w$n
    tinv <- time_set(list(
      inverses = function() t_by_inverses(f, st),
      calcNormS = function() {
        B <- lapply(f$W, function(x) if (nrow(x) > n) ns_fun("unpivoted_factor")(x) else x)
        S <- calcNormS(B, n)
        (S + t(S)) / 2
      }), rounds)
    T1 <- t_by_inverses(f, st)
    B <- lapply(f$W, function(x) if (nrow(x) > n) ns_fun("unpivoted_factor")(x) else x)
    T2 <- calcNormS(B, n)
    cat(sprintf("T by O(N) inverses %.4f s | by calcNormS of n x n factors %.4f s (%.2fx) | max rel diff %.1e\n",
                tinv$time[1], tinv$time[2], tinv$time[2] / tinv$time[1],
                max(abs(T1 - (T2 + t(T2)) / 2)) / max(abs(T1))))
    rm(f, st, T1, T2, B)

    # Where the threshold between stacking an input as it is and reducing it
    # first lies: the same shapes, every input reduced (ratio 0) or stacked
    # raw (ratio Inf), against the default.
    ratio_rows <- NULL
    if (name == "near-square") {
      default_ratio <- ns_fun("stack_raw_ratio")
      grid <- if (quick) c(400, 900) else c(400, 600, 900)
      for (rows in grid) {
        Dg <- make_data(list(N = w$N, rows = rows, n = w$n), seed = 2)
        fr <- lapply(c(0, Inf, default_ratio), function(r) {
          function() {
            assignInNamespace("stack_raw_ratio", r, "tarnwick")
            on.exit(assignInNamespace("stack_raw_ratio", default_ratio, "tarnwick"))
            hogsvd(Dg)
          }
        })
        names(fr) <- c("reduce all (0)", "stack all raw (Inf)", sprintf("default (%g)", default_ratio))
        tq <- elapsed(qr(do.call(rbind, Dg), LAPACK = TRUE))
        tr <- time_set(fr, 2L)
        ratio_rows <- rbind(ratio_rows, data.frame(rows = rows, rows_per_col = rows / w$n,
                                                   reduced = tr$time[1], raw = tr$time[2],
                                                   default = tr$time[3], qr = tq))
        rm(Dg)
      }
      cat(sprintf("stack_raw_ratio: %d inputs of n = %d, whole hogsvd() in s (qr = one QR of the stack)\n",
                  w$N, w$n))
      print(ratio_rows, row.names = FALSE, digits = 4)
    }

    # Peak memory, each in a grandchild.
    mem <- lapply(c("new", "new_noU", "old", "qr"), function(what) {
      if (what == "qr" && name != "tall") return(NULL)
      r <- child_result(c("--role", "mem", "--workload", name, "--what", what, "--old", opt("old")),
                        malloc_env)
      data.frame(what = what, peak_mb = r$peak_mb, rss0_mb = r$rss0_mb)
    })
    mem <- do.call(rbind, mem)
    mem$data_mb <- data_mb
    mem$x_data <- mem$peak_mb / data_mb
    u_mb <- data_mb
    nn_mb <- mb(w$N * w$n^2 * 8)
    mem$over_U_mb <- mem$peak_mb - ifelse(mem$what %in% c("new", "old"), u_mb, 0)
    mem$over_U_in_Nn2 <- mem$over_U_mb / nn_mb
    cat(sprintf("peak memory above the resident set before the call (MB); U_i %.1f MB, N n^2 doubles %.2f MB, block budget %g MB\n",
                u_mb, nn_mb, getOption("tarnwick.block_mb", ns_fun("default_block_mb"))))
    print(mem, row.names = FALSE, digits = 4)
    out[[name]] <- list(times = tt, steps = steps, parts = parts, tinv = tinv, ratio = ratio_rows,
                        mem = mem, data_mb = data_mb)
    rm(D)
    gc()
  }
  cat("\nload at end:", load_now(), "\n")
  saveRDS(out, opt("out"))
  quit(save = "no")
}

# ---- child: shape families, the stack threshold, columns on scales far apart --

# More shapes than the three workloads: the time against one QR of the stack
# for each, the choice between stacking an input as it is and reducing it
# first (stack_raw_ratio) over rows / n for three n, and the accuracy and
# cost where one input's columns lie on scales far from the others'.
shape_families <- list(
  "tall 3 x 200000 x 100" = list(N = 3, rows = 200000, n = 100),
  "near-square 50 x 400 x 300" = list(N = 50, rows = 400, n = 300),
  "mid 20 x 300 x 150" = list(N = 20, rows = 300, n = 150),
  "many small 100 x 75 x 50" = list(N = 100, rows = 75, n = 50),
  "paper-sized 3 x 6000 x 17" = list(N = 3, rows = 6000, n = 17)
)
if (quick) {
  shape_families[[1]]$rows <- 50000
  shape_families[[2]]$N <- 20
}
ratio_grid <- list(list(N = 50, n = 300), list(N = 20, n = 150), list(N = 100, n = 50))

with_ratio <- function(r, f) {
  old <- ns_fun("stack_raw_ratio")
  assignInNamespace("stack_raw_ratio", r, "tarnwick")
  on.exit(assignInNamespace("stack_raw_ratio", old, "tarnwick"))
  f()
}

# Each input rebuilt against its own size, and U's columns' distance from
# unit length, the largest over the inputs.
own_accuracy <- function(fit, D) {
  rb <- reconstruct(fit)
  c(rebuild = max(vapply(seq_along(D), function(i) max(abs(rb[[i]] - D[[i]])) / max(abs(D[[i]])), 0)),
    unit = max(vapply(fit$u, function(u) max(abs(sqrt(colSums(u^2)) - 1)), 0)))
}

if (role == "shapes") {
  suppressMessages(library(tarnwick))
  blas <- opt("blas")
  cat("\n==================== Shapes,", opt("label"), "| BLAS:", blas, "====================\n")
  cat("tarnwick from", dirname(find.package("tarnwick")), "\n")
  print_blas(blas)
  out <- list()
  speed <- NULL
  for (name in names(shape_families)) {
    w <- shape_families[[name]]
    D <- make_data(w)
    big <- w$rows * w$N * w$n > 2e7
    tt <- time_set(list(
      qr = function() qr(do.call(rbind, D), LAPACK = TRUE),
      hogsvd = function() hogsvd(D),
      noU = function() hogsvd(D, u = FALSE)), if (big) 2L else 3L)
    speed <- rbind(speed, data.frame(family = name, qr = tt$time[1], hogsvd = tt$time[2],
                                     vs_qr = tt$time[2] / tt$time[1], u_false = tt$time[3],
                                     u_false_vs_qr = tt$time[3] / tt$time[1]))
    rm(D)
  }
  cat("\nhogsvd() against one QR of the stack (s), load", load_now(), "\n")
  print(speed, row.names = FALSE, digits = 4)
  out$speed <- speed
  # Where the time of the near-square family goes, step by step (medians of
  # three runs).
  D <- make_data(shape_families[[2L]])
  steps <- sapply(1:3, function(r) step_times(D)$times)
  out$steps <- apply(steps, 1L, median)
  cat("\nsteps of hogsvd(), near-square (s, median of 3):\n")
  print(round(out$steps, 4))
  rm(D)
  grid <- NULL
  for (g in ratio_grid) for (k in c(4 / 3, 2, 3)) {
    w <- list(N = if (quick) max(5, g$N %/% 4) else g$N, rows = round(k * g$n), n = g$n)
    D <- make_data(w, seed = 2)
    tr <- time_set(list(reduced = function() with_ratio(0, function() hogsvd(D)),
                        raw = function() with_ratio(Inf, function() hogsvd(D))), 2L)
    grid <- rbind(grid, data.frame(N = w$N, n = w$n, rows = w$rows, rows_per_n = w$rows / w$n,
                                   reduced = tr$time[1], raw = tr$time[2],
                                   raw_over_reduced = tr$time[2] / tr$time[1]))
    rm(D)
  }
  cat("\nstack_raw_ratio: whole hogsvd() (s) with every input reduced first (0) or stacked as it is (Inf)\n")
  print(grid, row.names = FALSE, digits = 4)
  out$grid <- grid
  far <- NULL
  for (name in names(shape_families)[1:2]) {
    w <- shape_families[[name]]
    D <- make_data(w)
    Dfar <- D
    Dfar[[2]] <- D[[2]] * rep(10^seq(0, 12, length.out = w$n), each = w$rows)
    tt <- time_set(list(plain = function() hogsvd(D), far = function() hogsvd(Dfar)), 2L, keep = TRUE)
    fits <- attr(tt, "values")
    a <- own_accuracy(fits[[1]], D)
    b <- own_accuracy(fits[[2]], Dfar)
    far <- rbind(far, data.frame(family = name, plain_s = tt$time[1], far_s = tt$time[2],
                                 far_over_plain = tt$time[2] / tt$time[1],
                                 plain_rebuild = a[["rebuild"]], far_rebuild = b[["rebuild"]],
                                 plain_unit = a[["unit"]], far_unit = b[["unit"]]))
    rm(D, Dfar, fits)
  }
  cat("\nInput 2's columns scaled from 1 to 1e12 (far) against unscaled (plain): time (s), each input's rebuild against its own size and U's distance from unit length, largest over inputs\n")
  print(far, row.names = FALSE, digits = 3)
  out$far <- far
  cat("\nload at end:", load_now(), "\n")
  saveRDS(out, opt("out"))
  quit(save = "no")
}

# ---- large data: on-disk, sparse, workers ------------------------------------

disk_rows <- if (quick) 100000 else 1000000
disk_n <- 250
gen_rows <- 10000 # rows generated per seed, so any reader can rebuild the same data
chunk_rows <- 1024 # HDF5 chunks of whole rows: a block of rows reads whole chunks
memory_rows <- if (quick) 20000 else 200000 # the input kept in memory next to the on-disk ones

# Rows (a, a + gen_rows - 1) of input j, the same whoever generates them.
gen_piece <- function(j, a, n) {
  set.seed(j)
  s <- exp(rnorm(n, sd = 0.5))
  set.seed(1e6 * j + a %/% gen_rows)
  matrix(rnorm(gen_rows * n), gen_rows, n) * rep(s, each = gen_rows)
}
gen_matrix <- function(j, rows, n) {
  out <- matrix(0, rows, n)
  for (a in seq(0, rows - 1, by = gen_rows)) out[a + seq_len(gen_rows), ] <- gen_piece(j, a, n)
  out
}

if (role == "h5write") {
  suppressMessages(library(rhdf5))
  paths <- strsplit(opt("paths"), ",")[[1]]
  times <- numeric(0)
  for (j in seq_along(paths)) {
    t <- elapsed({
      h5createFile(paths[j])
      h5createDataset(paths[j], "x", dims = c(disk_rows, disk_n), storage.mode = "double",
                      chunk = c(chunk_rows, disk_n), level = 0)
      # 20 generated pieces (400 MB at full size) per write: never the whole input.
      step <- gen_rows * 20
      for (a in seq(0, disk_rows - 1, by = step)) {
        k <- min(step, disk_rows - a)
        b <- do.call(rbind, lapply(seq(a, a + k - 1, by = gen_rows), gen_piece, j = j, n = disk_n))
        h5write(b, paths[j], "x", start = c(a + 1, 1), count = c(k, disk_n))
        rm(b)
      }
      h5closeAll()
    })
    times[j] <- t
    cat(sprintf("wrote %s: %d x %d doubles, %.0f MB, %.1f s\n", paths[j], disk_rows, disk_n,
                mb(file.size(paths[j])), t))
  }
  saveRDS(times, opt("out"))
  quit(save = "no")
}

h5_inputs <- function(paths) lapply(paths, function(p) HDF5Array::HDF5Array(p, "x"))
fit_parts <- function(fit) list(v = fit$v, values = fit$values, sigma = fit$sigma)

if (role == "disk-mem") {
  suppressMessages({ library(tarnwick); library(HDF5Array) })
  paths <- strsplit(opt("paths"), ",")[[1]]
  x <- c(h5_inputs(paths), list(gen_matrix(3, memory_rows, disk_n)))
  names(x) <- c("disk1", "disk2", "memory")
  invisible(x[[1]][1:2, ]) # loads what a first read needs before the baseline
  r <- peak_of(function() hogsvd(x, u = FALSE))
  r$value <- fit_parts(r$value)
  saveRDS(r, opt("out"))
  quit(save = "no")
}

if (role == "memory-twin") {
  suppressMessages(library(tarnwick))
  x <- list(disk1 = gen_matrix(1, disk_rows, disk_n), disk2 = gen_matrix(2, disk_rows, disk_n),
            memory = gen_matrix(3, memory_rows, disk_n))
  r <- peak_of(function() hogsvd(x, u = FALSE))
  r$value <- fit_parts(r$value)
  saveRDS(r, opt("out"))
  quit(save = "no")
}

if (role == "sparse") {
  suppressMessages({ library(tarnwick); library(Matrix) })
  set.seed(5)
  sp_rows <- if (quick) 100000 else 1000000
  sp <- rsparsematrix(sp_rows, 200, density = 0.01)
  dense <- matrix(rnorm(50000 * 200), 50000, 200)
  x <- list(sparse = sp, dense = dense)
  invisible(sp[1:2, ])
  r <- peak_of(function() hogsvd(x, u = FALSE))
  r$value <- NULL
  r$sparse_mb <- mb(as.numeric(object.size(sp)))
  r$dense_copy_mb <- mb(sp_rows * 200 * 8)
  r$nnz <- length(sp@x)
  saveRDS(r, opt("out"))
  quit(save = "no")
}

if (role == "disk-time") {
  suppressMessages({ library(tarnwick); library(HDF5Array) })
  h <- h5_inputs(opt("paths"))[[1]]
  size <- ns_fun("block_size")(NULL, disk_n)
  blocks <- ns_fun("row_blocks")(nrow(h), size)
  read_all <- function() for (rows in blocks) ns_fun("read_rows")(h, rows)
  job <- list(m = h, cols = NULL, label = "disk")
  t_read1 <- elapsed(read_all())
  t_reduce <- elapsed(ns_fun("reduce_input")(ns_fun("input_handle")(h, NULL, "disk", "disk"), size))
  t_read2 <- elapsed(read_all())
  parts <- reduce_parts(h, size)
  saveRDS(list(read = c(t_read1, t_read2), reduce = t_reduce, parts = parts, blocks = length(blocks),
               size = size), opt("out"))
  quit(save = "no")
}

if (role == "workers") {
  suppressMessages({ library(tarnwick); library(BiocParallel); library(HDF5Array) })
  workers <- 4L
  res <- list()
  # In memory, forked workers: every task's input is serialised to its worker.
  mem_rows <- if (quick) 50000 else 300000
  set.seed(7)
  xm <- lapply(1:4, function(i) matrix(rnorm(mem_rows * 100), mem_rows, 100) * rep(exp(rnorm(100, sd = 0.5)), each = mem_rows))
  for (u in c(FALSE, TRUE)) {
    ts <- elapsed(a <- hogsvd(xm, u = u))
    tp <- elapsed(b <- hogsvd(xm, u = u, BPPARAM = MulticoreParam(workers)))
    res[[paste0("memory, u = ", u)]] <- data.frame(
      case = sprintf("4 x %d x 100 in memory, MulticoreParam(4), u = %s", mem_rows, u),
      serial = ts, workers = tp, speedup = ts / tp, max_v_diff = max(abs(a$v - b$v)))
  }
  rm(xm, a, b)
  gc()
  # On disk, socket workers: each gets only the file's handle.
  xd <- h5_inputs(strsplit(opt("paths"), ",")[[1]])
  ts <- elapsed(a <- hogsvd(xd, u = FALSE))
  tp <- elapsed(b <- hogsvd(xd, u = FALSE, BPPARAM = SnowParam(workers)))
  p <- SnowParam(workers)
  tstart <- elapsed(bpstart(p))
  tp2 <- elapsed(b2 <- hogsvd(xd, u = FALSE, BPPARAM = p))
  bpstop(p)
  res[["disk"]] <- data.frame(
    case = sprintf("4 x %d x %d on disk, SnowParam(4), u = FALSE", disk_rows, disk_n),
    serial = ts, workers = tp, speedup = ts / tp, max_v_diff = max(abs(a$v - b$v)))
  res[["disk, started"]] <- data.frame(
    case = sprintf("  the same, workers started beforehand (%.1f s to start)", tstart),
    serial = ts, workers = tp2, speedup = ts / tp2, max_v_diff = max(abs(a$v - b2$v)))
  saveRDS(do.call(rbind, res), opt("out"))
  quit(save = "no")
}

if (role == "large-data") {
  blas <- opt("blas")
  cat("\n==================== Large data: on disk, sparse, workers; BLAS:", blas, "====================\n")
  print_blas(blas)
  dir <- opt("dir")
  paths <- file.path(dir, sprintf("input%d.h5", 1:4))
  need_gb <- 4 * disk_rows * disk_n * 8 / 2^30
  cat(sprintf("HDF5 inputs: 4 files of %d x %d doubles (%.2f GB each), chunks of %d whole rows, uncompressed, in %s\n",
              disk_rows, disk_n, need_gb / 4, chunk_rows, dir))
  cat("df:", system2("df", c("-h", dir), stdout = TRUE)[2], "\n")
  wt <- child_result(c("--role", "h5write", "--paths", paste(paths, collapse = ",")))
  cat(sprintf("writing took %.1f s in all (generation included)\n", sum(wt)))

  out <- list()
  r <- child_result(c("--role", "disk-mem", "--paths", paste(paths[1:2], collapse = ",")), malloc_env)
  tw <- child_result(c("--role", "memory-twin"), malloc_env)
  diffs <- c(v = max(abs(r$value$v - tw$value$v)),
             values = max(abs(r$value$values / tw$value$values - 1)),
             sigma = max(abs(r$value$sigma / tw$value$sigma - 1)))
  cat(sprintf("\n2 on-disk inputs (%d x %d) + 1 in memory (%d x %d), hogsvd(u = FALSE): %.1f s, peak %.1f MB above the session's %.1f MB\n",
              disk_rows, disk_n, memory_rows, disk_n, r$time, r$peak_mb, r$rss0_mb))
  cat(sprintf("same data all in memory: %.1f s, peak %.1f MB above %.1f MB\n", tw$time, tw$peak_mb, tw$rss0_mb))
  cat(sprintf("on disk vs in memory: max |dv| %.1e, max rel diff values %.1e, sigma %.1e\n",
              diffs[["v"]], diffs[["values"]], diffs[["sigma"]]))
  out$disk_mem <- r
  out$twin <- tw
  out$diffs <- diffs

  s <- child_result(c("--role", "sparse"), malloc_env)
  cat(sprintf("\nsparse %s x 200 dgCMatrix, density 1 %% (%d non-zeros, %.1f MB; dense it would be %.0f MB) + 50000 x 200 dense, hogsvd(u = FALSE): %.1f s, peak %.1f MB above %.1f MB\n",
              format(if (quick) 1e5 else 1e6, scientific = FALSE), s$nnz, s$sparse_mb, s$dense_copy_mb,
              s$time, s$peak_mb, s$rss0_mb))
  out$sparse <- s

  d <- child_result(c("--role", "disk-time", "--paths", paths[1], "--qrf", opt("qrf")))
  cat(sprintf("\nreduction of one on-disk input (%d blocks of %d rows): %.1f s; reading its blocks alone: %.1f s before, %.1f s after; read/reduce %.2f (target >= 0.5)\n",
              d$blocks, d$size, d$reduce, d$read[1], d$read[2], min(d$read) / d$reduce))
  cat("inside the reduction (s):\n")
  print(round(d$parts, 3))
  if (!is.na(d$parts[["dgeqrf instead"]])) {
    alt <- d$reduce - d$parts[["qr"]] + d$parts[["dgeqrf instead"]]
    cat(sprintf("with dgeqrf in place of the pivoted QR the reduction would take about %.1f s: read/reduce %.2f\n",
                alt, min(d$read) / alt))
  }
  out$disk_time <- d

  wk <- child_result(c("--role", "workers", "--paths", paste(paths, collapse = ",")))
  cat("\nBiocParallel, 4 workers on 4 inputs (s; target speedup >= 2.5):\n")
  print(wk, row.names = FALSE, digits = 3)
  out$workers <- wk
  unlink(paths)
  cat("\nload at end:", load_now(), "\n")
  saveRDS(out, opt("out"))
  quit(save = "no")
}

# ---- driver --------------------------------------------------------------

choice <- opt("blas", "all")
builds <- if (choice == "all") names(blas_dirs) else choice
stopifnot(all(builds %in% names(blas_dirs)))
builds <- builds[vapply(builds, function(b) all(dir.exists(blas_dirs[[b]])), TRUE)]
part <- opt("part", "all")
large_blas <- opt("large-blas", builds[1])

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
cat(sprintf("tarnwick %s hogsvd() benchmark%s | %s | %d cores | %s | R %s\n",
            as.character(packageVersion("tarnwick", lib.loc = .libPaths())),
            if (quick) " (quick: smaller data)" else "",
            cpu, parallel::detectCores(), format(Sys.time(), "%Y-%m-%d %H:%M %Z"), getRversion()))
cat("uptime:", system("uptime", intern = TRUE), "\n")
repo <- dirname(bench_dir)
cat("commit:", system2("git", c("-C", repo, "rev-parse", "--short", "HEAD"), stdout = TRUE), "\n")

old_file <- tempfile("old-hogsvd", fileext = ".R")
writeLines(system2("git", c("-C", repo, "show", "3be2105:R/hogsvd.R"), stdout = TRUE), old_file)

# The dgeqrf helper, built once against whichever LAPACK each child loads.
helper_dir <- tempfile("qrf")
dir.create(helper_dir)
invisible(file.copy(file.path(bench_dir, "qrf.c"), helper_dir))
writeLines("PKG_LIBS = $(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)", file.path(helper_dir, "Makevars"))
local({
  old <- setwd(helper_dir)
  on.exit(setwd(old))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "qrf.c"), stdout = FALSE)
})
qrf <- file.path(helper_dir, paste0("qrf", .Platform$dynlib.ext))
stopifnot(file.exists(qrf))

results <- list()
if (part %in% c("all", "memory-speed")) {
  for (b in builds) {
    results[[b]] <- child_result(c("--role", "memory-speed", "--blas", b, "--old", old_file, "--qrf", qrf),
                                 blas_env(b))
  }
}
if (part %in% c("all", "shapes")) {
  # With --base-lib DIR, each build also runs with the library in DIR first
  # (an install of an earlier commit): the same figures before and now.
  base_lib <- opt("base-lib")
  shapes <- list()
  for (b in builds) {
    if (!is.null(base_lib)) {
      shapes[[paste(b, "before")]] <- child_result(
        c("--role", "shapes", "--blas", b, "--label", "before"),
        c(blas_env(b), paste0("R_LIBS=", base_lib, ":", Sys.getenv("R_LIBS"))))
    }
    shapes[[paste(b, "now")]] <- child_result(c("--role", "shapes", "--blas", b, "--label", "now"),
                                              blas_env(b))
  }
  cat("\n==================== Shapes summary ====================\n")
  cat("| BLAS, library | family | one QR s | hogsvd() s | vs QR | u = FALSE vs QR |\n|---|---|---:|---:|---:|---:|\n")
  for (k in names(shapes)) for (j in seq_len(nrow(shapes[[k]]$speed))) with(shapes[[k]]$speed[j, ],
    cat(sprintf("| %s | %s | %.4f | %.4f | %.2fx | %.2fx |\n", k, family, qr, hogsvd, vs_qr, u_false_vs_qr)))
  if (all(vapply(shapes, function(x) !is.null(x$steps), TRUE))) {
    step_names <- names(shapes[[1L]]$steps)
    cat("\nSteps of hogsvd(), near-square (s)\n\n| BLAS, library |", paste(step_names, collapse = " | "),
        "|\n|---|", paste(rep("---:", length(step_names)), collapse = "|"), "|\n")
    for (k in names(shapes)) {
      cat("|", k, "|", paste(sprintf("%.4f", shapes[[k]]$steps[step_names]), collapse = " | "), "|\n")
    }
  }
  cat("\n| BLAS, library | N | n | rows (rows/n) | reduced s | raw s | raw / reduced |\n|---|---:|---:|---|---:|---:|---:|\n")
  for (k in names(shapes)) for (j in seq_len(nrow(shapes[[k]]$grid))) with(shapes[[k]]$grid[j, ],
    cat(sprintf("| %s | %d | %d | %d (%.2f) | %.3f | %.3f | %.2f |\n", k, N, n, rows, rows_per_n, reduced, raw, raw_over_reduced)))
  cat("\n| BLAS, library | family | plain s | far s | far / plain | rebuild plain | rebuild far | unit plain | unit far |\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n")
  for (k in names(shapes)) for (j in seq_len(nrow(shapes[[k]]$far))) with(shapes[[k]]$far[j, ],
    cat(sprintf("| %s | %s | %.3f | %.3f | %.2f | %.1e | %.1e | %.1e | %.1e |\n", k, family, plain_s, far_s,
                far_over_plain, plain_rebuild, far_rebuild, plain_unit, far_unit)))
}
if (part %in% c("all", "large-data")) {
  dir <- tempfile("hogsvd-h5")
  dir.create(dir)
  large <- child_result(c("--role", "large-data", "--blas", large_blas, "--dir", dir, "--qrf", qrf),
                        blas_env(large_blas))
  unlink(dir, recursive = TRUE)
}

if (length(results)) {
  cat("\n==================== Summary ====================\n")
  cat("uptime:", system("uptime", intern = TRUE), "\n\n")
  cat("| BLAS | workload | QR s | hogsvd() s | vs QR | u = FALSE s | vs QR | old s | new vs old | gram s | gram/orthogonal | peak MB (x data) | old peak MB (x data) |\n")
  cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  for (b in names(results)) for (name in names(results[[b]])) {
    r <- results[[b]][[name]]
    t <- setNames(r$times$time, r$times$what)
    m <- r$mem
    cat(sprintf("| %s | %s | %.4f | %.4f | %.2fx | %.4f | %.2fx | %.4f | %.2fx | %.4f | %.2fx | %.1f (%.2fx) | %.1f (%.2fx) |\n",
                b, name, t[[1]], t[[2]], t[[2]] / t[[1]], t[[3]], t[[3]] / t[[1]], t[[4]],
                t[[2]] / t[[4]], t[[5]], t[[5]] / t[[2]],
                m$peak_mb[m$what == "new"], m$x_data[m$what == "new"],
                m$peak_mb[m$what == "old"], m$x_data[m$what == "old"]))
  }
  cat("\nSteps of hogsvd() (s)\n\n")
  step_names <- names(results[[1]][[1]]$steps)
  cat("| BLAS | workload |", paste(step_names, collapse = " | "), "|\n")
  cat("|---|---|", paste(rep("---:", length(step_names)), collapse = "|"), "|\n")
  for (b in names(results)) for (name in names(results[[b]])) {
    s <- results[[b]][[name]]$steps
    cat("|", b, "|", name, "|", paste(sprintf("%.4f", s[step_names]), collapse = " | "), "|\n")
  }
  cat("\nT by calcNormS of n x n factors against the O(N) inverses (s)\n\n")
  cat("| BLAS | workload | inverses | calcNormS | calcNormS / inverses |\n|---|---|---:|---:|---:|\n")
  for (b in names(results)) for (name in names(results[[b]])) {
    ti <- results[[b]][[name]]$tinv
    cat(sprintf("| %s | %s | %.4f | %.4f | %.2fx |\n", b, name, ti$time[1], ti$time[2], ti$time[2] / ti$time[1]))
  }
  cat("\nstack_raw_ratio on near-square shapes: whole hogsvd() (s)\n\n")
  cat("| BLAS | rows (rows/n) | every input reduced | every input raw | default | one QR |\n|---|---|---:|---:|---:|---:|\n")
  for (b in names(results)) {
    rr <- results[[b]][["near-square"]]$ratio
    for (k in seq_len(nrow(rr))) with(rr[k, ], cat(sprintf("| %s | %d (%.2f) | %.4f | %.4f | %.4f | %.4f |\n",
                                                            b, rows, rows_per_col, reduced, raw, default, qr)))
  }
}
cat("\nend:", format(Sys.time(), "%Y-%m-%d %H:%M %Z"), "| uptime:", system("uptime", intern = TRUE), "\n")
