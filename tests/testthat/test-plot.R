G <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), c(1, 0, 0), c(0, 1, 0), c(0.5, 0.3, 0.2))
rownames(G) <- c("a", "b", "c")
D <- planted(G, c(6, 7, 8), seed = 21)
fit <- hogsvd(D, weight = 1)

test_that("every plot view draws and returns the object", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  views <- list(list(), list(components = 1:3, legend = FALSE), list(type = "values"),
                list(type = "values", components = c(TRUE, FALSE, TRUE, TRUE, FALSE)),
                list(type = "patterns"), list(type = "patterns", components = 1:2),
                list(type = "features"), list(type = "features", components = 3, input = "c", top = 4))
  for (args in views) expect_identical(do.call(plot, c(list(fit), args)), fit)
  # Without a weight lambda_max is infinite.
  set.seed(24)
  plain <- hogsvd(list(matrix(rnorm(40), 10), matrix(rnorm(48), 12)))
  expect_identical(plot(plain, "values"), plain)
  expect_error(plot(fit, components = 7), "among 1 to 5")
  expect_error(plot(fit, "features", components = 1:2), "one component")
  expect_error(plot(fit, "features", input = "z"), "one input among")
  expect_error(plot(hogsvd(D, weight = 1, u = FALSE), "features"), "u = FALSE")
})
