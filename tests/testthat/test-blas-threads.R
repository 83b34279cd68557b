# The BLAS thread setting is process state, and the BLAS is chosen when R
# starts, so each case runs in a child R with the BLAS and the OpenMP
# variables chosen. The setting must be the same after a call as before,
# whether the call succeeds, fails in either phase or is interrupted.

blas_dir <- function(build) file.path("/usr/lib/x86_64-linux-gnu", build)

# Builds a small C library from `lines` with R CMD SHLIB; returns its path.
shlib <- function(name, lines) {
  dir <- tempfile(name)
  dir.create(dir)
  writeLines(lines, file.path(dir, paste0(name, ".c")))
  old <- setwd(dir)
  on.exit(setwd(old))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", paste0(name, ".c")), stdout = FALSE,
          stderr = FALSE)
  library <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  skip_if_not(file.exists(library), paste("cannot build", name))
  library
}

# Asks the loaded OpenBLAS for its threading and setting.
openblas_probe <- function() {
  shlib("probe", c(
    "#define _GNU_SOURCE",
    "#include <dlfcn.h>",
    "void blas_thread_state(int *out) {",
    "  int (*parallel)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, \"openblas_get_parallel\");",
    "  int (*threads)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, \"openblas_get_num_threads\");",
    "  out[0] = parallel ? parallel() : -1;",
    "  out[1] = threads ? threads() : -1;",
    "}"))
}

# Stands in for OpenBLAS built with pthreads, and logs every setting made.
fake_openblas <- function() {
  shlib("fakeblas", c(
    "static int current, made[16], count;",
    "int openblas_get_parallel(void) { return 1; }",
    "int openblas_get_num_threads(void) { return current; }",
    "void openblas_set_num_threads(int n) { current = n; if (count < 16) made[count++] = n; }",
    "void fake_blas_reset(int *user) { current = *user; count = 0; }",
    "void fake_blas_made(int *out) {",
    "  out[0] = count;",
    "  for (int i = 0; i < count; ++i) out[i + 1] = made[i];",
    "}"))
}

# The output lines of `code`, run in a child R on the BLAS and LAPACK found in
# `dirs`, with the environment variables `env` besides.
blas_child <- function(dirs, env, code) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  dirs <- paste(dirs, collapse = ":")
  env <- c(
    env,
    paste0("LD_LIBRARY_PATH=", dirs),
    # Debian's R puts the system library directory first otherwise.
    paste0("R_LD_LIBRARY_PATH=", dirs, ":", R.home("lib"), ":/usr/lib/x86_64-linux-gnu"),
    paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))
  )
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
          env = env, stdout = TRUE, stderr = FALSE, timeout = child_timeout)
}

child_settings <- function(build, omp, openblas) {
  code <- c(
    "suppressMessages(library(tarnwick))",
    sprintf("dyn.load(%s)", deparse(openblas_probe())),
    "state <- function() .C('blas_thread_state', out = integer(2))$out",
    "set.seed(1)",
    "D <- replicate(5, matrix(rnorm(400 * 60), 400, 60), simplify = FALSE)",
    "s <- function() state()[2]",
    "before <- s()",
    "S <- calcNormS(D, 60)",
    "ok <- s()",
    "singular <- D; singular[[4]][] <- 0",
    "e1 <- tryCatch(calcNormS(singular, 60), error = conditionMessage)",
    "failed_first <- s()",
    "mixed <- D; mixed[[5]] <- mixed[[5]][, 1:59]",
    "e2 <- tryCatch(calcNormS(mixed, 60), error = conditionMessage)",
    "failed_second <- s()",
    interrupt_code,
    "long <- lapply(1:60, function(i) matrix(rnorm(320 * 300), 320, 300))",
    "delay <- 2 * system.time(try(calcNormS(long, 301), silent = TRUE))[['elapsed']] + 0.1",
    "stopped <- interrupted(calcNormS(long, 300), delay)$outcome[1]",
    "cat(before, ok, failed_first, failed_second, s(), state()[1],",
    "    grepl('singular', e1), grepl('incompatible', e2), stopped, '\\n')"
  )
  out <- blas_child(blas_dir(build), c(paste0("OMP_NUM_THREADS=", omp), paste0("OPENBLAS_NUM_THREADS=", openblas)),
                    code)
  scan(text = out[length(out)], what = "", quiet = TRUE)
}

test_that("pthread OpenBLAS keeps the user's thread setting", {
  skip_on_cran()
  skip_if_not(dir.exists(blas_dir("openblas-pthread")))
  # OpenBLAS caps the setting at the processors the process may run on.
  setting <- as.character(min(5L, usable_cpus()))
  skip_if(setting == "1", "one processor: the setting equals every member's share")
  for (omp in c(1, 3)) {
    got <- child_settings("openblas-pthread", omp, 5)
    expect_equal(got[1:5], rep(setting, 5))
    expect_equal(got[6], "1")
    expect_equal(got[7:9], c("TRUE", "TRUE", "interrupt"))
  }
})

test_that("OpenMP OpenBLAS keeps the user's thread setting", {
  skip_on_cran()
  skip_if_not(dir.exists(blas_dir("openblas-openmp")))
  got <- child_settings("openblas-openmp", 3, 2)
  expect_equal(got[1:5], rep(got[1], 5))
  expect_equal(got[6], "2")
  expect_equal(got[7:9], c("TRUE", "TRUE", "interrupt"))
})

test_that("the BLAS share is computed for the team that runs", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(usable_cpus() < 2L, "one processor: every share is the same")
  reference <- blas_dir(c("blas", "lapack"))
  skip_if_not(all(dir.exists(reference)))
  code <- c(
    sprintf("dyn.load(%s, local = FALSE)", deparse(fake_openblas())),
    "suppressMessages(library(tarnwick))",
    "set.seed(1)",
    "D <- replicate(6, matrix(rnorm(30 * 20), 30, 20), simplify = FALSE)",
    # The settings one call makes, from a user setting of 64.
    "made <- function() {",
    "  .C('fake_blas_reset', 64L)",
    "  calcNormS(D, 20)",
    "  out <- .C('fake_blas_made', out = integer(17))$out",
    "  paste(out[seq_len(out[1]) + 1], collapse = ',')",
    "}",
    "cat(made(), unlist(parallel::mclapply(1:2, function(k) made(), mc.cores = 2)), '\\n')"
  )
  made <- function(env) scan(text = tail(blas_child(reference, env, code), 1), what = "", quiet = TRUE)
  alone <- made("OMP_NUM_THREADS=1")
  team <- made("OMP_NUM_THREADS=4")
  limited <- made(c("OMP_NUM_THREADS=4", "OMP_THREAD_LIMIT=1"))
  # Each phase shares, then puts 64 back.
  expect_match(alone, "^[0-9]+,64,[0-9]+,64$")
  expect_false(team[1] == alone[1])
  # A forked child and a team bounded by OMP_THREAD_LIMIT have one member.
  expect_identical(team[2:3], alone[2:3])
  expect_identical(limited, alone)
})
