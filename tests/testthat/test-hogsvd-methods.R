G <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), c(1, 0, 0), c(0, 1, 0), c(0.5, 0.3, 0.2))
rownames(G) <- c("a", "b", "c")
D <- planted(G, c(6, 7, 8), seed = 21)
fit <- hogsvd(D, weight = 1)

test_that("print and summary report the subspaces", {
  expect_output(print(fit), "3 inputs with 5 columns \\(weight 1\\)")
  expect_output(print(fit), "Common components \\(\\|lambda - 1\\| <= 1e-06\\): 4, 5")
  expect_output(print(fit), "Isolated components: a: [12]; b: [12]")
  s <- summary(fit)
  expect_s3_class(s, "summary.hogsvd")
  expect_identical(s$table$subspace, c("isolated", "isolated", "mixed", "common", "common"))
  expect_identical(names(s$table), c("lambda", "subspace", "input", "a", "b", "c"))
  expect_equal(as.matrix(s$table[c("a", "b", "c")]), t(fit$share))
  expect_output(print(s), "Shares of each input per component")
})

test_that("printed overviews read as they should", {
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit)))
  set.seed(23)
  wide <- hogsvd(list(matrix(rnorm(300), 20), matrix(rnorm(375), 25)), method = "gram", u = FALSE)
  expect_snapshot(print(wide, digits = 2))
})

test_that("plot draws without error and returns the object", {
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, components = 1:3, legend = FALSE), fit)
})

test_that("reconstruct rebuilds inputs from chosen components", {
  full <- reconstruct(fit)
  for (i in names(D)) expect_equal(full[[i]], D[[i]], tolerance = 1e-10, ignore_attr = TRUE)
  parts <- list(reconstruct(fit, "common"), reconstruct(fit, "isolated"),
                reconstruct(fit, 3))
  expect_equal(Reduce(`+`, lapply(parts, `[[`, "b")), full$b)
  # A component isolated to "a" contributes nothing to the other inputs.
  iso_a <- which(fit$isolated == "a")
  expect_lt(max(abs(reconstruct(fit, iso_a, inputs = c("b", "c"))$c)), 1e-10)
  expect_named(reconstruct(fit, inputs = 2), "b")
  expect_error(reconstruct(fit, 9), "among 1 to 5")
  expect_error(reconstruct(fit, "some"), "one of \"all\", \"common\"")
  expect_error(reconstruct(fit, inputs = "z"), "name or number inputs")
  expect_error(reconstruct(list()), "must be a \"hogsvd\" result")
})
