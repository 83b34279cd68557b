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
