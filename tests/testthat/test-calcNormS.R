gram_quotients <- function(D) {
  A <- lapply(D, crossprod)
  N <- length(A)
  S <- matrix(0, ncol(A[[1]]), ncol(A[[1]]))
  for (i in seq_len(N - 1)) for (j in (i + 1):N) {
    S <- S + A[[i]] %*% solve(A[[j]]) + A[[j]] %*% solve(A[[i]])
  }
  S / (N * (N - 1))
}

test_that("S matches the sum in plain R for every storage type", {
  set.seed(3)
  D <- list(matrix(rnorm(30), 10, 3), matrix(rnorm(24), 8, 3), matrix(rnorm(36), 12, 3))
  expect_equal(calcNormS(D, 3), gram_quotients(D), tolerance = 1e-10)
  ints <- list(matrix(c(2L, 1L, 0L, 1L, 3L, 1L), 3), matrix(c(1L, 0L, 2L, 1L, 1L, 1L), 3))
  expect_equal(calcNormS(ints, 2), gram_quotients(lapply(ints, `+`, 0)), tolerance = 1e-12)
  lgls <- list(diag(TRUE, 2), matrix(c(TRUE, TRUE, FALSE, TRUE), 2))
  expect_equal(calcNormS(lgls, 2L), gram_quotients(lapply(lgls, `+`, 0)), tolerance = 1e-12)
  raws <- list(matrix(as.raw(c(1, 2, 0, 1)), 2), matrix(as.raw(c(3, 0, 1, 1)), 2))
  expect_equal(calcNormS(raws, 2.9), gram_quotients(lapply(raws, as.integer) |>
                                                     lapply(matrix, 2)), tolerance = 1e-12)
  S <- calcNormS(D, 3)
  expect_identical(attributes(S), list(dim = c(3L, 3L)))
  expect_true(all(is.nan(calcNormS(D[1], 3))))
  expect_identical(calcNormS(NULL, 0), matrix(numeric(), 0, 0))
})

test_that("failures are R errors with the native wording and classes", {
  m3 <- diag(3)
  cases <- list(
    list(list(1:3, m3), 3, "Not a matrix.", "Rcpp::not_a_matrix"),
    list(list(array(1, c(2, 2, 2))), 2, "Not a matrix.", "Rcpp::not_a_matrix"),
    list(list(matrix("a", 2, 2)), 2,
         "Not compatible with requested type: [type=character; target=double].", "Rcpp::not_compatible"),
    list(list(m3, matrix(1, 3, 3)), 3, "inv(): matrix seems singular", "std::runtime_error"),
    list(list(m3, diag(2)), 3, "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x2",
         "std::logic_error"),
    list(list(m3, m3), 4, "addition: incompatible matrix dimensions: 4x4 and 3x3", "std::logic_error"),
    list(list(m3, m3), -1, "Mat::init(): requested size is too large", "std::logic_error"),
    list(list(m3, m3), 65536, "Mat::init(): requested size is too large", "std::logic_error"),
    list(list(m3, m3), NA, "Mat::init(): requested size is too large", "std::logic_error"),
    list(list(m3, m3), "3", "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list(list(m3, m3), 1:2, "Expecting a single value: [extent=2].", "Rcpp::not_compatible")
  )
  for (case in cases) {
    e <- console(calcNormS(case[[1]], case[[2]]))$condition
    expect_identical(conditionMessage(e), case[[3]])
    expect_identical(class(e), c(case[[4]], "C++Error", "error", "condition"))
    expect_identical(deparse(conditionCall(e)), "calcNormS(case[[1]], case[[2]])")
  }
})

test_that("Armadillo-style failures write their line to R's error console", {
  cases <- list(
    list(list(diag(3), diag(3)), 4, c("", "error: addition: incompatible matrix dimensions: 4x4 and 3x3")),
    list(list(diag(3), matrix(0, 3, 3)), 3, c("", "error: inv(): matrix seems singular")),
    list(list(diag(3)), -1, c("", "error: Mat::init(): requested size is too large")),
    list(list(1:3), 3, character())
  )
  for (case in cases) {
    expect_identical(console(calcNormS(case[[1]], case[[2]]))$lines, case[[3]])
  }
})

test_that("a list longer than a store can hold is std::bad_alloc", {
  e <- tryCatch(calcNormS(vector("list", 26843546), 2), error = function(e) e)
  expect_identical(conditionMessage(e), "std::bad_alloc")
  expect_s3_class(e, "std::bad_alloc")
})

test_that("a symbol or a call given as the list is data, not code", {
  on.exit(suppressWarnings(rm("tarnwick_hit", envir = globalenv())))
  cases <- list(
    quote(list(diag(2), diag(2))),
    quote(assign("tarnwick_hit", TRUE, envir = globalenv())),
    quote(calcNormS),
    y ~ x
  )
  for (case in cases) {
    e <- console(calcNormS(case, 2))$condition
    expect_identical(conditionMessage(e), "Not a matrix.")
  }
  expect_false(exists("tarnwick_hit", envir = globalenv()))
})
