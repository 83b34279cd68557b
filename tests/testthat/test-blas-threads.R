# The BLAS thread setting is process state, and the team size is read once per
# process, so each case runs in a child R with the BLAS and OMP_NUM_THREADS
# chosen. The setting must be the same after a call as before, whether the
# call succeeds or fails in either phase.

blas_dir <- function(build) file.path("/usr/lib/x86_64-linux-gnu", build)

# A tiny library that asks the loaded OpenBLAS for its threading and setting.
openblas_probe <- function() {
  dir <- tempfile("probe")
  dir.create(dir)
  writeLines(c(
    "#define _GNU_SOURCE",
    "#include <dlfcn.h>",
    "void blas_thread_state(int *out) {",
    "  int (*parallel)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, \"openblas_get_parallel\");",
    "  int (*threads)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, \"openblas_get_num_threads\");",
    "  out[0] = parallel ? parallel() : -1;",
    "  out[1] = threads ? threads() : -1;",
    "}"), file.path(dir, "probe.c"))
  old <- setwd(dir)
  on.exit(setwd(old))
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "probe.c"), stdout = FALSE, stderr = FALSE)
  library <- file.path(dir, paste0("probe", .Platform$dynlib.ext))
  skip_if_not(file.exists(library), "cannot build the OpenBLAS probe")
  library
}

child_settings <- function(build, omp, openblas) {
  dir <- blas_dir(build)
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
    "cat(before, ok, failed_first, failed_second, state()[1],",
    "    grepl('singular', e1), grepl('incompatible', e2), '\\n')"
  )
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  env <- c(
    paste0("OMP_NUM_THREADS=", omp),
    paste0("OPENBLAS_NUM_THREADS=", openblas),
    paste0("LD_LIBRARY_PATH=", dir),
    # Debian's R puts the system library directory first otherwise.
    paste0("R_LD_LIBRARY_PATH=", dir, ":", R.home("lib"), ":/usr/lib/x86_64-linux-gnu"),
    paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))
  )
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 env = env, stdout = TRUE, stderr = FALSE)
  scan(text = out[length(out)], what = "", quiet = TRUE)
}

test_that("pthread OpenBLAS keeps the user's thread setting", {
  skip_on_cran()
  skip_if_not(dir.exists(blas_dir("openblas-pthread")))
  # OpenBLAS caps the setting at the processors the process may run on
  # (nproc would report OMP_NUM_THREADS instead).
  cpus <- system2("env", c("-u", "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT", "nproc"), stdout = TRUE)
  setting <- as.character(min(5L, as.integer(cpus)))
  skip_if(setting == "1", "one processor: the setting equals every member's share")
  for (omp in c(1, 3)) {
    got <- child_settings("openblas-pthread", omp, 5)
    expect_equal(got[1:4], rep(setting, 4))
    expect_equal(got[5], "1")
    expect_equal(got[6:7], c("TRUE", "TRUE"))
  }
})

test_that("OpenMP OpenBLAS keeps the user's thread setting", {
  skip_on_cran()
  skip_if_not(dir.exists(blas_dir("openblas-openmp")))
  got <- child_settings("openblas-openmp", 3, 2)
  expect_equal(got[1:4], rep(got[1], 4))
  expect_equal(got[5], "2")
  expect_equal(got[6:7], c("TRUE", "TRUE"))
})
