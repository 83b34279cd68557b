# The two phases on the thread team: conversion of the list elements, Gram
# matrices and inverses, pair terms, and failures raised by team members.

test_that("a bad element fails the call with its own message", {
  good <- diag(3) + 0.1
  singular <- cbind(1:4, 2:5, 0)
  cases <- list(
    list(1:9, "Rcpp::not_a_matrix", "Not a matrix."),
    list(data.frame(a = 1:3), "Rcpp::not_a_matrix", "Not a matrix."),
    list(NULL, "Rcpp::not_a_matrix", "Not a matrix."),
    list(array(1:27, c(3, 3, 3)), "Rcpp::not_a_matrix", "Not a matrix."),
    list(letters, "Rcpp::not_a_matrix", "Not a matrix."),
    list(matrix(letters[1:9], 3), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    list(matrix(list(1, 2, 3, 4), 2), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=list; target=double]."),
    list(singular, "std::runtime_error", "inv(): matrix seems singular")
  )
  for (case in cases) {
    e <- error_of(calcNormS(list(good, case[[1]], good), 3))
    expect_identical(conditionMessage(e), case[[3]])
    expect_identical(class(e)[1], case[[2]])
  }
  # Armadillo's failures get a console line; Rcpp's conversions do not.
  expect_identical(console_of(calcNormS(list(good, singular), 3)),
                   c("", "error: inv(): matrix seems singular"))
  expect_identical(console_of(calcNormS(list(good, 1:3), 3)), character())
})

test_that("integer, logical, complex and raw matrices count as their values", {
  set.seed(3)
  values <- matrix(sample(0:5, 12, replace = TRUE), 4, 3)
  values[cbind(1:3, 1:3)] <- 7L
  logical_m <- matrix(c(TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, TRUE, TRUE), 3)
  other <- random_inputs(1, 3)[[1]]
  for (m in list(values, matrix(as.complex(values), 4), matrix(as.raw(values), 4))) {
    expect_identical(calcNormS(list(m, other), 3), calcNormS(list(values + 0, other), 3))
  }
  expect_identical(calcNormS(list(logical_m, other), 3), calcNormS(list(logical_m + 0, other), 3))
})

test_that("inputs must share the column count and n", {
  three <- diag(3)
  expect_identical(conditionMessage(error_of(calcNormS(list(three, three), 4))),
                   "addition: incompatible matrix dimensions: 4x4 and 3x3")
  expect_identical(conditionMessage(error_of(calcNormS(list(three, diag(2)), 3))),
                   "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x2")
  expect_identical(console_of(calcNormS(list(three, three), 4)),
                   c("", "error: addition: incompatible matrix dimensions: 4x4 and 3x3"))
  # Zero columns are fine with n = 0 and a mismatch otherwise.
  empty <- matrix(numeric(), 5, 0)
  expect_identical(calcNormS(list(empty, empty), 0), matrix(numeric(), 0, 0))
  expect_identical(conditionMessage(error_of(calcNormS(list(empty, empty), 2))),
                   "addition: incompatible matrix dimensions: 2x2 and 0x0")
})

test_that("one column gives a_i / a_j + a_j / a_i", {
  D <- list(matrix(1:2), matrix(3), matrix(c(1, 1, 1)))
  a <- c(5, 9, 3)
  expected <- sum(outer(a, a, "/")[upper.tri(diag(3))] + outer(a, a, "/")[lower.tri(diag(3))]) / 6
  expect_equal(calcNormS(D, 1), matrix(expected), tolerance = 1e-15)
})

test_that("one thread, several threads and more threads than inputs agree", {
  code <- c("set.seed(4)", "D <- lapply(1:7, function(i) matrix(rnorm(60 * 12), 60, 12))",
            "calcNormS(D, 12)")
  one <- in_child(code, threads = 1)
  set.seed(4)
  D <- lapply(1:7, function(i) matrix(rnorm(60 * 12), 60, 12))
  expect_equal(one, plain_s(D), tolerance = 1e-12)
  for (threads in c(3, 16)) expect_equal(in_child(code, threads), one, tolerance = 1e-13)
})

test_that("a failing member under a large team ends the call and R goes on", {
  code <- c(
    "set.seed(5)",
    "D <- lapply(1:9, function(i) matrix(rnorm(40 * 4), 40, 4))",
    "bad <- D; bad[[6]][, 2] <- 0",
    "messages <- character()",
    "for (i in 1:50) {",
    "  messages <- c(messages,",
    "    tryCatch(calcNormS(bad, 4), error = conditionMessage),",
    "    tryCatch(calcNormS(D, 5), error = conditionMessage),",
    "    tryCatch(calcNormS(c(D, list(diag(3))), 4), error = conditionMessage))",
    "}",
    "list(messages = unique(messages), S = calcNormS(D, 4))"
  )
  result <- in_child(code, threads = 8)
  expect_identical(result$messages, c(
    "inv(): matrix seems singular",
    "addition: incompatible matrix dimensions: 5x5 and 4x4",
    "matrix multiplication: incompatible matrix dimensions: 4x4 and 3x3"))
  set.seed(5)
  D <- lapply(1:9, function(i) matrix(rnorm(40 * 4), 40, 4))
  expect_equal(result$S, plain_s(D), tolerance = 1e-12)
})

test_that("with several failures, the one at the lowest index is reported", {
  singular <- cbind(1:3, 0)
  D <- list(diag(2), singular, diag(2), matrix(1:3, 3, 3), diag(2), singular)
  # The conversion failure is met before any arithmetic.
  expect_identical(conditionMessage(error_of(calcNormS(c(D, list("x")), 2))), "Not a matrix.")
  code <- c("D <- list(diag(2), diag(3), diag(2), diag(4), diag(2), diag(2))",
            "tryCatch(calcNormS(D, 2), error = conditionMessage)")
  for (threads in c(1, 4)) {
    expect_identical(in_child(code, threads),
                     "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x3")
  }
})
