# Benchmark of calcNormS: against plain R, thread scaling, the machine's limit
# for a team, and peak memory, for each BLAS build.
#
#   Rscript bench/run.R                      # every BLAS found, full grid
#   Rscript bench/run.R --quick              # smoke run, smaller orders
#   Rscript bench/run.R --blas openblas-pthread
#
# --blas reference|openblas-pthread|openblas-openmp|all (default all). Each
# BLAS runs in its own child R, loaded through LD_LIBRARY_PATH (the system
# default is not touched); team sizes run in grandchildren, since the team
# size is read once per process. Figures are printed, never asserted.
# Run with R_LIBS pointing at the library tarnwick is installed in.

script_path <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1L]))
})
source(file.path(dirname(script_path), "setup.R"))

# Runs an Rscript child with a clean thread environment plus `env`.
run_child <- function(child_args, env = character(), stdout = TRUE) {
  unset <- c("-u", "OMP_NUM_THREADS", "-u", "OPENBLAS_NUM_THREADS",
             "-u", "GOTO_NUM_THREADS", "-u", "OMP_DYNAMIC")
  system2("env", c(unset, env, rscript, "--vanilla", shQuote(script_path), child_args),
          stdout = stdout, stderr = "")
}

workloads <- list(
  "paper-sized" = list(N = 3, n = 17, rows = 5000),
  "medium" = list(N = 20, n = 200, rows = 1000),
  "large" = list(N = 50, n = 300, rows = 2000),
  "many small" = list(N = 300, n = 20, rows = 100),
  "few large" = list(N = 3, n = 1500, rows = 3000)
)
if (quick) {
  # Smoke run: orders of 200 and more halved (8x less work), large with 20 inputs.
  workloads <- lapply(workloads, function(w) { if (w$n >= 200) w$n <- w$n / 2; w })
  workloads$large$N <- 20
}

cores <- parallel::detectCores()
team_sizes <- if (quick) unique(c(1L, cores)) else unique(sort(c(1L, 2L, 4L, 8L, cores)))
team_sizes <- team_sizes[team_sizes <= cores]

# ---- shared pieces -------------------------------------------------------

make_data <- function(w, seed = 1) {
  set.seed(seed)
  lapply(seq_len(w$N), function(i) matrix(rnorm(w$rows * w$n), w$rows, w$n))
}

plain_norm_s <- function(D, n) {
  N <- length(D)
  A <- lapply(D, crossprod)
  Ainv <- lapply(A, solve)
  S <- matrix(0, n, n)
  for (i in seq_len(N - 1)) {
    for (j in (i + 1):N) S <- S + A[[i]] %*% Ainv[[j]] + A[[j]] %*% Ainv[[i]]
  }
  S / (N * (N - 1))
}

flops <- function(w) w$N * (w$rows * w$n^2 + w$n^3) + 2 * w$N * (w$N - 1) * w$n^3

# Pairs of the busiest member under the static split of first indices.
split_ceiling <- function(N, T) {
  pairs <- N - 1 - (0:(N - 1))
  q <- N %/% T
  r <- N %% T
  sizes <- c(rep(q + 1, r), rep(q, T - r))
  ends <- cumsum(sizes)
  starts <- ends - sizes
  busiest <- max(mapply(function(s, e) if (e > s) sum(pairs[(s + 1):e]) else 0, starts, ends))
  sum(pairs) / busiest
}

memory_bound <- function(w, T) (w$N * w$rows * w$n + (2 * w$N + 3 * T + 2) * w$n^2) * 8

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# Seconds per call of f(): the first (warm-up) run calibrates how many calls
# make one sample; a long first run is the only sample. Returns the median
# and the number of samples.
long_run <- if (quick) 1 else 3
time_calls <- function(f, samples = if (quick) 2L else 5L) {
  t1 <- elapsed(f())
  if (t1 > long_run) return(c(time = t1, samples = 1))
  per_sample <- if (quick) 0.05 else 0.25
  k <- max(1L, min(1000L, as.integer(ceiling(per_sample / max(t1, 1e-4)))))
  if (t1 * k * samples > (if (quick) 1 else 8)) samples <- 3L
  times <- vapply(seq_len(samples), function(i) elapsed(for (r in seq_len(k)) f()) / k, 0)
  c(time = median(times), samples = samples)
}


# What the loaded OpenBLAS reports, through the helper library (loaded first):
# c(parallel = 0 sequential, 1 pthreads, 2 OpenMP, threads = its setting),
# -1 for each without OpenBLAS.
openblas_state <- function() {
  setNames(.C("blas_thread_state", out = integer(2))$out, c("parallel", "threads"))
}

loaded_blas <- function() {
  maps <- readLines("/proc/self/maps")
  libs <- unique(sub("^.* ", "", grep("blas|lapack", maps, value = TRUE)))
  libs[!grepl("/R/modules/", libs)]
}

load_now <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")

# ---- grandchild: one team size -----------------------------------------

if (role == "team") {
  suppressMessages(library(tarnwick))
  dyn.load(opt("helper"))
  w <- workloads[[opt("workload")]]
  D <- make_data(w)
  r <- time_calls(function() calcNormS(D, w$n))
  saveRDS(list(time = r[["time"]], reps = r[["samples"]], blas = loaded_blas(),
               state = openblas_state()), opt("out"))
  quit(save = "no")
}

# ---- grandchild: peak memory of one call -----------------------------------

# Run with glibc's mmap threshold fixed, so that freed large blocks leave the
# resident set and the second call's high-water mark is its own. The first
# call also counts what stays: thread stacks, the BLAS's buffers.
if (role == "memory") {
  suppressMessages(library(tarnwick))
  w <- workloads[[opt("workload")]]
  D <- make_data(w)
  gc()
  reset_peak()
  rss0 <- 1024 * status_mb("VmRSS")
  invisible(calcNormS(D, w$n))
  first_kb <- 1024 * status_mb("VmHWM") - rss0
  gc()
  reset_peak()
  rss1 <- 1024 * status_mb("VmRSS")
  invisible(calcNormS(D, w$n))
  warm_kb <- 1024 * status_mb("VmHWM") - rss1
  saveRDS(list(first_kb = first_kb, warm_kb = warm_kb), opt("out"))
  quit(save = "no")
}

# ---- grandchild: concurrent single-threaded products -----------------------

if (role == "probe") {
  dyn.load(opt("helper"))
  orders <- as.integer(strsplit(opt("orders"), ",")[[1]])
  run <- function(n, T, reps) {
    .C("concurrent_products", as.integer(n), as.integer(T), as.integer(reps), seconds = 0)$seconds
  }
  result <- lapply(orders, function(n) {
    reps <- 1L
    repeat {
      s <- run(n, 1L, reps)
      if (s >= (if (quick) 0.05 else 0.1) || reps > 1e7) break
      reps <- reps * 4L
    }
    reps <- max(1L, as.integer(reps * (if (quick) 0.1 else 0.3) / s))
    rate <- vapply(team_sizes, function(T) {
      median(vapply(1:3, function(k) T * reps * 2 * n^3 / run(n, T, reps), 0))
    }, 0)
    data.frame(n = n, team = team_sizes, gflops = rate / 1e9, scaling = rate / rate[1])
  })
  saveRDS(list(table = do.call(rbind, result), blas = loaded_blas()), opt("out"))
  quit(save = "no")
}

# ---- child: one BLAS build ---------------------------------------------

if (role == "blas") {
  suppressMessages(library(tarnwick))
  dyn.load(opt("helper"))
  blas <- opt("blas")
  out <- opt("out")
  cat("\n==================== BLAS:", blas, "====================\n")
  si <- sessionInfo()
  cat("sessionInfo BLAS:   ", si$BLAS, "\n")
  cat("sessionInfo LAPACK: ", si$LAPACK, "\n")
  cat("La_library():       ", La_library(), "\n")
  cat("extSoftVersion BLAS:", extSoftVersion()[["BLAS"]], "\n")
  cat("mapped:             ", paste(loaded_blas(), collapse = "\n                     "), "\n")
  st <- openblas_state()
  cat(sprintf("OpenBLAS threading: %s, its thread setting: %s\n",
              c("-1" = "none (not OpenBLAS)", "0" = "sequential", "1" = "pthreads",
                "2" = "OpenMP")[[as.character(st[["parallel"]])]], st[["threads"]]))
  cat(sprintf("cores: %d; OMP_NUM_THREADS and OPENBLAS_NUM_THREADS unset here (team of all cores); team-size children set OMP_NUM_THREADS\n", cores))
  cat("load (1/5/15 min):", load_now(), "\n")

  probe_file <- tempfile(fileext = ".rds")
  orders <- paste(unique(vapply(workloads, `[[`, 0, "n")), collapse = ",")
  run_child(c("--role", "probe", "--helper", opt("helper"), "--orders", orders,
              "--out", probe_file, if (quick) "--quick"),
            env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"), stdout = "")
  probe <- readRDS(probe_file)
  if (!identical(probe$blas, loaded_blas())) warning("probe child loaded another BLAS")
  cat("\nMachine limit: T concurrent single-threaded products of order n (GFLOP/s aggregate; scaling = against one alone)\n")
  print(reshape(probe$table[, c("n", "team", "gflops")], idvar = "n", timevar = "team",
                direction = "wide"), row.names = FALSE, digits = 3)
  print(reshape(probe$table[, c("n", "team", "scaling")], idvar = "n", timevar = "team",
                direction = "wide"), row.names = FALSE, digits = 3)

  rows <- list()
  for (name in names(workloads)) {
    w <- workloads[[name]]
    D <- make_data(w)
    cat(sprintf("\n--- %s: N = %d, n = %d, %d rows; %.1f GFLOP; load %s\n",
                name, w$N, w$n, w$rows, flops(w) / 1e9, load_now()))
    # calcNormS and plain R interleaved in this process: one sample of each
    # in turn.
    S1 <- calcNormS(D, w$n)
    S2 <- plain_norm_s(D, w$n)
    rel <- max(abs(S1 - S2)) / max(abs(S2))
    rounds <- if (quick) 1L else 3L
    tc <- tp <- numeric(0)
    for (k in seq_len(rounds)) {
      tc <- c(tc, time_calls(function() calcNormS(D, w$n), samples = 1L)[["time"]])
      tp <- c(tp, time_calls(function() plain_norm_s(D, w$n), samples = 1L)[["time"]])
      if (max(tp) > 4 * long_run && k >= 1) break
    }
    mc <- median(tc)
    mp <- median(tp)
    times_c <- tc
    times_p <- tp
    rm(D, S1, S2)
    gc()
    lim_all <- probe$table$gflops[probe$table$n == w$n & probe$table$team == cores]
    cat(sprintf("calcNormS (team %d) %.4f s (%d runs) | plain R %.4f s (%d runs) | plain/calcNormS %.2fx | %.1f GFLOP/s (limit %.1f) | max rel diff %.1e\n",
                cores, mc, length(times_c), mp, length(times_p), mp / mc,
                flops(w) / mc / 1e9, lim_all, rel))

    team_rows <- lapply(team_sizes, function(T) {
      f <- tempfile(fileext = ".rds")
      run_child(c("--role", "team", "--workload", shQuote(name), "--helper", opt("helper"), "--out", f, if (quick) "--quick"),
                env = paste0("OMP_NUM_THREADS=", T))
      r <- readRDS(f)
      if (!identical(r$blas, loaded_blas())) warning("team child loaded another BLAS")
      m <- list(first_kb = NA, warm_kb = NA)
      if (T == cores) {
        f <- tempfile(fileext = ".rds")
        run_child(c("--role", "memory", "--workload", shQuote(name), "--out", f, if (quick) "--quick"),
                  env = c(paste0("OMP_NUM_THREADS=", T), "MALLOC_MMAP_THRESHOLD_=65536",
                          "MALLOC_TRIM_THRESHOLD_=65536"))
        m <- readRDS(f)
      }
      lim <- probe$table[probe$table$n == w$n & probe$table$team == T, ]
      data.frame(blas = blas, workload = name, team = T, time = r$time, reps = r$reps,
                 ceiling = split_ceiling(w$N, T), machine = lim$scaling,
                 gflops = flops(w) / r$time / 1e9, limit = lim$gflops,
                 first_mb = m$first_kb / 1024, warm_mb = m$warm_kb / 1024,
                 bound_mb = memory_bound(w, T) / 2^20, blas_threads = r$state[["threads"]])
    })
    tt <- do.call(rbind, team_rows)
    tt$speedup <- tt$time[1] / tt$time
    # What the static split and the machine allow: the busiest member's share
    # of the pairs, at the per-member rate of T concurrent products.
    tt$allowed <- tt$ceiling * tt$machine / tt$team
    tt$of_allowed <- tt$speedup / tt$allowed
    tt$plain <- mp
    tt$calc_all <- mc
    cat(sprintf("%5s %9s %4s %8s %8s %8s %8s %7s %8s %8s %9s %8s %8s\n", "team", "time s", "runs",
                "speedup", "ceiling", "machine", "allowed", "of it", "GFLOP/s", "limit",
                "1st MB", "peak MB", "bound MB"))
    for (k in seq_len(nrow(tt))) with(tt[k, ], cat(sprintf(
      "%5d %9.4f %4d %8.2f %8.2f %8.2f %8.2f %6.0f%% %8.1f %8.1f %9.1f %8.1f %8.1f\n",
      team, time, reps, speedup, ceiling, machine, allowed, 100 * of_allowed, gflops, limit,
      first_mb, warm_mb, bound_mb)))
    rows[[name]] <- tt
  }
  cat("\nload at end:", load_now(), "\n")
  saveRDS(do.call(rbind, rows), out)
  quit(save = "no")
}

# ---- driver --------------------------------------------------------------

choice <- opt("blas", "all")
builds <- if (choice == "all") names(blas_dirs) else choice
stopifnot(all(builds %in% names(blas_dirs)))
builds <- builds[vapply(builds, function(b) all(dir.exists(blas_dirs[[b]])), TRUE)]

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
cat(sprintf("tarnwick %s benchmark%s | %s | %d cores | %s | R %s\n",
            as.character(packageVersion("tarnwick")), if (quick) " (quick: orders >= 200 halved, large with N = 20)" else "",
            cpu, cores, format(Sys.time(), "%Y-%m-%d %H:%M %Z"), getRversion()))
cat("uptime:", system("uptime", intern = TRUE), "\n")

# The concurrent-product helper, built once against whichever libblas.so.3
# each child loads.
helper_dir <- tempfile("concurrent")
dir.create(helper_dir)
invisible(file.copy(file.path(bench_dir, "concurrent.c"), helper_dir))
writeLines(c("PKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)",
             "PKG_LIBS = $(SHLIB_OPENMP_CFLAGS) $(BLAS_LIBS) $(FLIBS)"),
           file.path(helper_dir, "Makevars"))
old <- setwd(helper_dir)
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "concurrent.c"), stdout = FALSE)
setwd(old)
helper <- file.path(helper_dir, paste0("concurrent", .Platform$dynlib.ext))
stopifnot(file.exists(helper))

all_rows <- list()
for (b in builds) {
  f <- tempfile(fileext = ".rds")
  run_child(c("--role", "blas", "--blas", b, "--helper", helper, "--out", f, if (quick) "--quick"),
            env = blas_env(b), stdout = "")
  all_rows[[b]] <- readRDS(f)
}
res <- do.call(rbind, all_rows)

cat("\n==================== Summary ====================\n")
cat("uptime:", system("uptime", intern = TRUE), "\n\n")
cat("| BLAS | workload | calcNormS s | plain R s | plain/calcNormS | 1-thread s | all-cores s | all vs 1 | peak MB (first call) | bound MB |\n")
cat("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
for (b in builds) for (name in names(workloads)) {
  r <- res[res$blas == b & res$workload == name, ]
  all_c <- r[r$team == cores, ]
  one <- r[r$team == 1, ]
  cat(sprintf("| %s | %s | %.4f | %.4f | %.2fx | %.4f | %.4f | %.2fx | %.1f (%.1f) | %.1f |\n",
              b, name, r$calc_all[1], r$plain[1], r$plain[1] / r$calc_all[1], one$time,
              all_c$time, one$time / all_c$time, all_c$warm_mb, all_c$first_mb, all_c$bound_mb))
}
cat("\nThread scaling on large: speedup against one member, and its share of what the static split and the machine allow\n\n")
cat("| BLAS |", paste(sprintf("T = %d", team_sizes), collapse = " | "), "|\n")
cat("|---|", paste(rep("---:", length(team_sizes)), collapse = "|"), "|\n")
for (b in builds) {
  r <- res[res$blas == b & res$workload == "large", ]
  cat("|", b, "|", paste(sprintf("%.2fx (%.0f%% of %.2f)", r$speedup, 100 * r$of_allowed, r$allowed),
                         collapse = " | "), "|\n")
}
