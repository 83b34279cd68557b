# In a child that fork() made after the parent's OpenMP runtime started its
# worker threads, those threads do not exist; a team of more than one would
# wait for them for ever. calcNormS runs alone there, with the same results
# and messages.

test_that("forked children after a parent team compute S alone, as the parent does", {
  skip_on_os("windows")
  code <- c(
    "set.seed(6)",
    "D <- lapply(1:9, function(i) matrix(rnorm(40 * 6), 40, 6))",
    "bad <- D; bad[[7]][, 3] <- 0",
    "calls <- function() list(S = calcNormS(D, 6),",
    "  errors = c(tryCatch(calcNormS(bad, 6), error = conditionMessage),",
    "             tryCatch(calcNormS(D, 5), error = conditionMessage)))",
    "parent <- calls()",
    "children <- list()",
    "for (round in 1:3) {",
    "  children <- c(children, parallel::mclapply(1:4, function(k) calls(), mc.cores = 4))",
    "  parent_again <- calls()",
    "}",
    "list(parent = parent, children = children, parent_again = parent_again)"
  )
  # A child that hangs is stopped by the timeout and fails the test.
  result <- in_child(code, threads = 4)
  set.seed(6)
  D <- lapply(1:9, function(i) matrix(rnorm(40 * 6), 40, 6))
  expect_equal(result$parent$S, plain_s(D), tolerance = 1e-12)
  expect_identical(result$parent$errors, c("inv(): matrix seems singular",
                                           "addition: incompatible matrix dimensions: 5x5 and 6x6"))
  expect_length(result$children, 12)
  for (child in c(result$children, list(result$parent_again))) {
    expect_equal(child$S, result$parent$S, tolerance = 1e-14)
    expect_identical(child$errors, result$parent$errors)
  }
})
