# The job rule: whatever pass a failure happens in, and wherever it runs, it
# comes back as one classed error that names the input, its rows and the pass.

# An input kind whose reads fail: every read ("always"), only reads of
# columns in a given order, as the passes after the reduction make them
# (the reduction reads an input whose columns need no reordering as it is),
# or only a read of all its rows at once ("whole", as `method = "gram"`
# reads it after a reduction in blocks).
failing_kind <- function(m, when) structure(list(m = m, when = when), class = "tarnwick_failing_test")
register_failing_kind <- function() {
  ns <- asNamespace("tarnwick")
  registerS3method("input_matrix", "tarnwick_failing_test", function(d, assay, subject) d, envir = ns)
  registerS3method("dim", "tarnwick_failing_test", function(x) dim(x$m), envir = ns)
  registerS3method("dimnames", "tarnwick_failing_test", function(x) dimnames(x$m), envir = ns)
  registerS3method("read_rows", "tarnwick_failing_test", function(m, rows, cols = NULL) {
    fails <- switch(m$when, always = TRUE, columns = !is.null(cols), whole = length(rows) == nrow(m$m))
    if (fails) stop("the device went away")
    tarnwick:::read_rows(m$m, rows, cols)
  }, envir = ns)
}

test_that("a failing read is named the same way in every pass, serially and on workers", {
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows") # forked workers inherit the test's input kind
  register_failing_kind()
  set.seed(28)
  # Input a in several ranges of rows (blocks of 20000 rows) and in several
  # chunks of assess(): its jobs name their rows, on workers, and in
  # assess() also serially (a pass there is about 24 jobs).
  D <- list(a = matrix(rnorm(180000 * 3), 180000), b = matrix(rnorm(60 * 3), 60))
  fit <- hogsvd(D, u = FALSE)
  # A fit that left out a row: assess() counts the kept rows first.
  holes <- replace(D, "a", list(replace(D$a, 5, NA)))
  fit_holes <- hogsvd(holes, u = FALSE, na = "omit")
  with_kind <- function(when, x = D) list(a = failing_kind(x$a, when), b = x$b)
  a <- "element 1 \\(\"a\"\\) of `x`"
  # pass, call, the message's start, where its rows are named: on workers,
  # always (jobs of chunks), or never (the whole input read in this process)
  passes <- list(
    list("reducing", function(bp) hogsvd(with_kind("always"), block_rows = 20000, BPPARAM = bp), a, "workers"),
    list("computing U", function(bp) hogsvd(with_kind("columns"), block_rows = 20000, BPPARAM = bp), a, "workers"),
    list("reading", function(bp) hogsvd(with_kind("whole"), method = "gram", u = FALSE, block_rows = 20000,
                                        BPPARAM = bp), a, "never"),
    list("projecting", function(bp) project(fit, failing_kind(D$a, "columns"), block_rows = 20000, BPPARAM = bp),
         "`newdata`", "workers"),
    list("resampling", function(bp) assess(fit, with_kind("columns"), B = 20, null = 20, seed = 1,
                                           BPPARAM = bp), a, "always"),
    list("counting the rows", function(bp) assess(fit_holes, with_kind("columns", holes), B = 20, null = 20,
                                                  seed = 1, BPPARAM = bp), a, "always"))
  # (The reduction of U = FALSE reads as it is: the fit of the failing kind
  # itself goes through.)
  expect_equal(hogsvd(with_kind("columns"), u = FALSE)$values, fit$values)
  # Forked workers under valgrind sometimes break their connection to the
  # manager ("error writing to connection"), and that error comes back in
  # place of the task's (seen twice on 2026-12-27, in different passes).
  backends <- if (under_memory_tool()) list(NULL) else list(NULL, BiocParallel::MulticoreParam(2))
  for (bp in backends) {
    where <- if (is.null(bp)) "serial" else "forked workers"
    for (p in passes) {
      e <- tryCatch(p[[2]](bp), error = identity)
      expect_s3_class(e, "tarnwick_task_error")
      named <- switch(p[[4]], workers = !is.null(bp), always = TRUE, never = FALSE)
      rows <- if (named) " \\(rows [0-9]+ to [0-9]+\\)" else ""
      expect_match(conditionMessage(e), sprintf("^%s%s could not be processed \\(%s\\): the device went away$",
                                                p[[3]], rows, p[[1]]), label = sprintf("%s, %s", p[[1]], where))
    }
  }
})

test_that("an on-disk input whose file has gone since the fit is named, with its file", {
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  set.seed(29)
  D <- list(a = matrix(rnorm(400 * 4), 400), b = matrix(rnorm(40 * 4), 40))
  path <- tempfile(fileext = ".h5")
  x <- list(a = HDF5Array::writeHDF5Array(D$a, path, "x"), b = D$b)
  fit <- hogsvd(x)
  unlink(path)
  calls <- list(
    list(function(bp) hogsvd(x, BPPARAM = bp), "element 1 \\(\"a\"\\) of `x`"),
    list(function(bp) project(fit, x$a, BPPARAM = bp), "`newdata`"),
    list(function(bp) assess(fit, x, B = 20, null = 20, seed = 1, BPPARAM = bp), "element 1 \\(\"a\"\\) of `x`"))
  for (bp in list(NULL, BiocParallel::SnowParam(2))) {
    for (call in calls) {
      e <- tryCatch(call[[1]](bp), error = identity)
      expect_s3_class(e, "tarnwick_task_error")
      expect_match(conditionMessage(e), sprintf("^%s could not be processed: its file cannot be read \\(.*%s.*does not exist\\)",
                                                call[[2]], basename(path)))
    }
  }
})

test_that("a back end that cannot start is named as `BPPARAM`, with the warnings that led to it", {
  skip_if_not_installed("BiocParallel")
  # A back end whose start warns, as a port that cannot be opened does, and
  # then fails or goes on.
  env <- new.env()
  gen <- methods::setRefClass("TarnwickStartTest", contains = "SerialParam", fields = list(fails = "logical"),
                              where = env)
  methods::setMethod(BiocParallel::bpstart, "TarnwickStartTest", function(x, ...) {
    warning("port 1 cannot be opened")
    if (x$fails) stop("cannot open the connection")
    invisible(x)
  }, where = env)
  set.seed(30)
  D <- list(a = matrix(rnorm(40 * 3), 40), b = matrix(rnorm(30 * 3), 30))
  fit <- hogsvd(D)
  calls <- list(function(bp) hogsvd(D, BPPARAM = bp), function(bp) project(fit, D$a, BPPARAM = bp),
                function(bp) assess(fit, D, B = 20, null = 20, seed = 1, BPPARAM = bp))
  for (call in calls) {
    expect_error(call(gen(fails = TRUE)), class = "tarnwick_worker_error", paste0(
      "^The back end `BPPARAM` could not be started: cannot open the connection; port 1 cannot be opened$"))
  }
  # A start that goes on keeps its warning, as it was.
  expect_warning(tarnwick:::start_backend(gen(fails = FALSE)), "^port 1 cannot be opened$")
})
