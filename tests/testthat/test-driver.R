# calcNormS as a whole: the normalised sum, its shape, and failures while S is
# created.

test_that("S is the normalised sum of all pair terms", {
  set.seed(1)
  for (N in 2:4) {
    D <- random_inputs(N, 4)
    S <- calcNormS(D, 4)
    expect_equal(S, plain_s(D), tolerance = 1e-12)
    expect_identical(attributes(S), list(dim = c(4L, 4L)))
    expect_type(S, "double")
  }
  # In general S is not symmetric, and nothing makes it so.
  expect_false(isSymmetric(calcNormS(random_inputs(3, 3), 3)))
})

test_that("fewer than two inputs give NaN, after the inputs were inverted", {
  expect_identical(calcNormS(list(), 3), matrix(NaN, 3, 3))
  expect_identical(calcNormS(list(), 0), matrix(numeric(), 0, 0))
  expect_identical(calcNormS(list(diag(2)), 2), matrix(NaN, 2, 2))
  e <- error_of(calcNormS(list(cbind(1:3, 0)), 2))
  expect_identical(conditionMessage(e), "inv(): matrix seems singular")
})

test_that("an order S cannot have fails before any work, with a console line", {
  D <- list(diag(2), diag(2))
  for (n in list(-1L, 65536L, NA_integer_)) {
    e <- error_of(calcNormS(D, n))
    expect_identical(conditionMessage(e), "Mat::init(): requested size is too large")
    expect_identical(class(e), c("std::logic_error", "C++Error", "error", "condition"))
    expect_identical(conditionCall(e), quote(calcNormS(D, n)))
    expect_identical(console_of(calcNormS(D, n)),
                     c("", "error: Mat::init(): requested size is too large"))
  }
})

test_that("a list longer than the stores can hold is out of memory", {
  skip_on_cran() # a 200 MB list
  e <- error_of(calcNormS(vector("list", 26843546), 2))
  expect_identical(conditionMessage(e), "std::bad_alloc")
  expect_identical(class(e)[1], "std::bad_alloc")
})

test_that("after failures the next valid call gives what a fresh R gives", {
  set.seed(2)
  D <- random_inputs(5, 3)
  before <- calcNormS(D, 3)
  for (i in 1:20) {
    error_of(calcNormS(D, -1))
    error_of(calcNormS(D, 4))
    error_of(calcNormS(c(D, list("a")), 3))
  }
  # With several members the pair terms reach S in any order: equal up to the last bits.
  expect_equal(calcNormS(D, 3), before, tolerance = 1e-14)
  fresh <- in_child(c("set.seed(2)", "D <- lapply(1:5, function(i) matrix(rnorm(18), 6, 3))",
                      "calcNormS(D, 3)"), threads = 1)
  expect_equal(calcNormS(D, 3), fresh, tolerance = 1e-14)
})
