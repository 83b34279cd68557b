fixture <- function() {
  set.seed(42)
  list(matrix(rnorm(24), 6, 4), matrix(rnorm(40), 10, 4), matrix(rnorm(28), 7, 4))
}

test_that("a jump out of R's coercion leaves nothing of the call behind", {
  # Each case makes R leave the native code by a jump while it holds a fresh
  # list of about 3 Mb: a warning of the coercion of n or of a complex element,
  # caught by tryCatch() or turned into an error by options(warn = 2).
  doubles <- function() lapply(1:4, function(i) matrix(0, 300, 300))
  complexes <- function() lapply(1:4, function(i) matrix(1i, 300, 300))
  cases <- list(
    list(make = doubles, n = Inf, warn = 0),
    list(make = doubles, n = 1e10, warn = 2),
    list(make = complexes, n = 300, warn = 0),
    list(make = complexes, n = 300, warn = 2)
  )
  expected <- calcNormS(fixture(), 4)
  for (case in cases) {
    old <- options(warn = case$warn)
    call_once <- function() tryCatch(calcNormS(case$make(), case$n), condition = function(c) c)
    call_once()
    before <- heap_mb()
    for (k in 1:5) cond <- call_once()
    options(old)
    expect_s3_class(cond, "condition")
    expect_lt(heap_mb() - before, 2)
    expect_identical(calcNormS(fixture(), 4), expected)
  }
})

test_that("S that R cannot hold is freed before R's allocation error", {
  skip_on_cran()
  skip_if(is.na(rss_mb()))
  skip_if(under_memory_tool(), "resident size under a memory tool")
  old <- mem.maxVSize()
  on.exit(mem.maxVSize(old), add = TRUE)
  # Room for everything R holds now, not for a 4000 x 4000 result (122 Mb).
  mem.maxVSize(heap_mb() + 60)
  calls <- replicate(3, tryCatch(calcNormS(list(), 4000), error = function(e) e), simplify = FALSE)
  before <- rss_mb()
  calls <- replicate(3, tryCatch(calcNormS(list(), 4000), error = function(e) e), simplify = FALSE)
  growth <- rss_mb() - before
  mem.maxVSize(old)
  for (e in calls) expect_match(conditionMessage(e), "vector memory|cannot allocate")
  expect_lt(growth, 60)
  expect_identical(dim(calcNormS(fixture(), 4)), c(4L, 4L))
})

test_that("memory exhaustion under an address-space limit is an R error, and R goes on", {
  skip_without_child()
  skip_if(Sys.which("bash") == "", "no bash for ulimit")
  skip_if(under_memory_tool(), "ulimit -v under a memory tool")
  code <- c(
    "f <- function(list, n) tryCatch({ S <- calcNormS(list, n); paste(dim(S), collapse = 'x') },",
    "  error = function(e) paste(class(e)[1], conditionMessage(e), sep = ': '))",
    "I <- list(diag(3), diag(3))",
    "cat(f(I, 20000), f(vector('list', 2e7), 3), f(I, 3), f(list(), 14000), f(I, 3), sep = '\\n')"
  )
  res <- run_child(code, threads = 4, vmem_kb = 3e6)
  expect_identical(res$status, 0L)
  # S of order 20000 (3.2 Gb) and the stores of 2e7 inputs do not fit; S of
  # order 14000 (1.6 Gb) does, but R's copy of it does not.
  lines <- grep("^(std|simpleError|[0-9])", res$out, value = TRUE)
  expect_length(lines, 5)
  expected <- c("^std::bad_alloc: std::bad_alloc$", "^std::bad_alloc: std::bad_alloc$", "^3x3$",
                "^simpleError: cannot allocate vector of size", "^3x3$")
  for (k in seq_along(expected)) expect_match(lines[k], expected[k])
})

test_that("a failure inside the critical section releases it", {
  skip_without_child()
  # n is not the column count: every pair term fails to add into S, under
  # the lock, on every member of a team of 8.
  code <- c(
    "set.seed(1); D <- replicate(40, matrix(rnorm(30), 10, 3), simplify = FALSE)",
    "for (k in 1:200) stopifnot(identical(tryCatch(calcNormS(D, 4), error = conditionMessage),",
    "  'addition: incompatible matrix dimensions: 4x4 and 3x3'))",
    "S <- calcNormS(D, 3)",
    "cat('done', dim(S), '\\n')"
  )
  res <- run_child(code, threads = 8)
  expect_identical(res$status, 0L)
  expect_true("done 3 3 " %in% res$out)
})
