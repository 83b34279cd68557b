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
  expect_identical(s$explained, t(fit$explained))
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

test_that("print methods refuse digits and max that are not whole numbers of at least 1", {
  a <- assess(fit, D, B = 20, null = 20, seed = 3)
  cases <- list(list(function(d) print(fit, digits = d), "digits"),
                list(function(d) print(summary(fit), digits = d), "digits"),
                list(function(d) print(summary(a), digits = d), "digits"),
                list(function(d) print(summary(a), max = d), "max"))
  for (case in cases) {
    for (bad in list(0, 2.5, "3", NA, c(2, 3))) {
      expect_error(case[[1]](bad), sprintf("^`%s` must be a single whole number, at least 1\\.$", case[[2]]),
                   class = "tarnwick_argument_error")
    }
  }
})

test_that("as.data.frame gives one row per component and input", {
  df <- as.data.frame(fit)
  expect_identical(names(df), c("component", "lambda", "subspace", "isolated_to", "input",
                                "sigma", "share", "explained"))
  expect_identical(levels(df$input), c("a", "b", "c"))
  expect_equal(df$sigma, as.vector(fit$sigma))
  expect_identical(df$explained[df$input == "b"], unname(fit$explained["b", ]))
  # The planted mixed direction carries shares 0.5, 0.3 and 0.2.
  expect_equal(df$share[df$subspace == "mixed"], c(0.5, 0.3, 0.2), tolerance = 1e-8)
  expect_identical(unique(df$isolated_to[df$subspace == "isolated"]), c("b", "a"))
  shown <- df
  numbers <- c("lambda", "sigma", "share", "explained")
  shown[numbers] <- lapply(shown[numbers], round, 4)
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

# The fraction of each input's sum of squares each component explains,
# straight from the data: B = D_i V^-T by a least-squares QR solve of
# V B' = D_i' (exact, D_i' lies in the span of V; V is n x (n - 1) for
# centred rows), the rows with missing values dropped, rows centred for
# center = TRUE, and no scaling (it cancels in the ratio).
explained_directly <- function(D, v, center = FALSE) {
  out <- t(vapply(D, function(x) {
    x <- as.matrix(x)
    x <- x[stats::complete.cases(x), , drop = FALSE]
    if (center) x <- x - rowMeans(x)
    colSums(t(qr.solve(v, t(x)))^2) / sum(x^2)
  }, numeric(ncol(v))))
  dimnames(out) <- list(names(D), colnames(v))
  out
}

test_that("explained is each input's fraction of its own sum of squares", {
  set.seed(31)
  n <- 5
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  commuting <- lapply(c(a = 9, b = 12, c = 30), function(r) {
    qr.Q(qr(matrix(rnorm(r * n), r))) %*% diag(runif(n, 0.5, 2)) %*% t(V)
  })
  noisy <- list(a = matrix(rnorm(40 * n), 40), b = matrix(rnorm(12 * n), 12) * 1e3,
                c = matrix(rnorm(8 * n), 8) + 3)
  far <- planted_kappa(1e2, rows = c(8, 300, 12))$D
  far[[2]] <- far[[2]] %*% diag(1e12^seq(0, 1, length.out = 6)) # the others far from the stack
  holes <- noisy
  holes$a[c(3, 17, 40), c(1, 4)] <- NA
  holes$c[2, 5] <- NaN
  # sums: whether each input's fractions sum to 1 (V orthogonal, or N = 2);
  # NA where they need not.
  cases <- list(
    list(name = "orthogonal V", x = commuting, args = list(), sums = TRUE),
    list(name = "non-orthogonal V", x = noisy, args = list(), sums = FALSE),
    list(name = "two inputs", x = noisy[1:2], args = list(), sums = TRUE),
    list(name = "classic route", x = noisy, args = list(method = "gram"), sums = FALSE),
    list(name = "weight, an input of fewer rows than columns",
         x = c(noisy[1:2], list(c = noisy$c[1:3, ])), args = list(weight = 1), sums = NA),
    list(name = "reduced in blocks", x = noisy, args = list(block_rows = 7), sums = NA),
    list(name = "center = TRUE", x = noisy, args = list(center = TRUE), sums = NA),
    list(name = "scale = \"frobenius\"", x = noisy, args = list(scale = "frobenius"), sums = NA),
    list(name = "columns on scales far from the stack's", x = far, args = list(), sums = NA),
    list(name = "na = \"omit\"", x = holes, args = list(na = "omit", block_rows = 7), sums = NA))
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    disk <- noisy
    disk$a <- HDF5Array::writeHDF5Array(noisy$a, tempfile(fileext = ".h5"), "a")
    cases <- c(cases, list(list(name = "an on-disk input", x = disk, args = list(block_rows = 9),
                                sums = NA)))
  }
  for (case in cases) {
    fit <- suppressMessages(do.call(hogsvd, c(list(case$x, u = FALSE), case$args)))
    want <- explained_directly(case$x, fit$v, isTRUE(case$args$center))
    expect_identical(dimnames(fit$explained), dimnames(fit$sigma), label = case$name)
    expect_lt(max(abs(fit$explained - want)), 1e-12 * max(1, want), label = case$name)
    if (isTRUE(case$sums)) {
      expect_equal(rowSums(fit$explained), rep(1, length(case$x)), tolerance = 1e-12,
                   ignore_attr = TRUE, label = case$name)
    }
    if (isFALSE(case$sums)) expect_gt(max(abs(rowSums(fit$explained) - 1)), 0.01, label = case$name)
  }
  # An input of zeros, allowed with a weight, explains nothing of itself.
  zeros <- hogsvd(list(a = noisy$a, b = matrix(0, 4, n)), weight = 1, u = FALSE)
  expect_identical(unname(zeros$explained["b", ]), rep(0, n))
})
