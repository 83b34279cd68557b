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
  # The scaling and its factors (the square roots of 6, 7 and 8 rows).
  expect_snapshot(print(hogsvd(D, weight = 1, scale = "rows", u = FALSE), digits = 3))
})

test_that("as.data.frame gives one row per component and input", {
  df <- as.data.frame(fit)
  expect_identical(names(df), c("component", "lambda", "subspace", "isolated_to", "input",
                                "sigma", "share"))
  expect_identical(levels(df$input), c("a", "b", "c"))
  expect_equal(df$sigma, as.vector(fit$sigma))
  # The planted mixed direction carries shares 0.5, 0.3 and 0.2.
  expect_equal(df$share[df$subspace == "mixed"], c(0.5, 0.3, 0.2), tolerance = 1e-8)
  expect_identical(unique(df$isolated_to[df$subspace == "isolated"]), c("b", "a"))
  shown <- df
  shown[c("lambda", "sigma", "share")] <- lapply(shown[c("lambda", "sigma", "share")], round, 4)
  expect_snapshot(print(shown))
})

test_that("add_to_rowdata puts each U_i beside the rows of its SummarizedExperiment", {
  skip_if_not_installed("SummarizedExperiment")
  se <- lapply(D[c("a", "b")], function(m) {
    dimnames(m) <- list(paste0("g", seq_len(nrow(m))), paste0("s", seq_len(ncol(m))))
    SummarizedExperiment::SummarizedExperiment(assays = list(counts = m))
  })
  x <- c(se, list(c = D$c))
  fit_se <- hogsvd(x, weight = 1)
  out <- add_to_rowdata(fit_se, x)
  for (i in c("a", "b")) {
    u <- SummarizedExperiment::rowData(out[[i]])$hogsvd_u
    expect_equal(u, fit_se$u[[i]], ignore_attr = TRUE)
    expect_identical(dimnames(u), list(rownames(se[[i]]), colnames(fit_se$v)))
    # U_i Sigma_i V' over its defined columns is the assay again.
    d <- fit_se$u_defined[i, ]
    expect_equal(u[, d] %*% (fit_se$sigma[i, d] * t(fit_se$v[, d])),
                 SummarizedExperiment::assay(se[[i]]), tolerance = 1e-10, ignore_attr = TRUE)
  }
  expect_identical(out$c, D$c)
  expect_error(add_to_rowdata(fit_se, x[c(2, 1, 3)]), "element 1 \\(\"b\"\\) of `x` has 7 rows")
  expect_error(add_to_rowdata(fit_se, x[1:2]), "list of the 3 inputs")
  expect_error(add_to_rowdata(hogsvd(x, weight = 1, u = FALSE), x), "u = FALSE")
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
  for (inputs in list("z", c("b", "b"))) {
    expect_error(reconstruct(fit, inputs = inputs), "^`inputs` must name or number different inputs among \"a\", \"b\", \"c\"\\.$")
  }
  expect_error(reconstruct(list()), "must be a \"hogsvd\" result")
})
