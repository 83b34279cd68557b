# Rows with missing values: left out per input with na = "omit".

# Inputs with NAs in rows of a small input (stacked as it is) and of a large
# one in several blocks, on disk where HDF5Array is present.
na_case <- function() {
  set.seed(41)
  D <- list(a = matrix(rnorm(120 * 5), 120), b = matrix(rnorm(8 * 5), 8),
            c = matrix(rnorm(60 * 5), 60))
  gaps <- list(a = c(3, 40, 41, 97, 120), b = 2, c = c(1, 33))
  X <- D
  for (i in names(gaps)) X[[i]][cbind(gaps[[i]], (gaps[[i]] %% 5) + 1)] <- c(NA, NaN)[(gaps[[i]] %% 2) + 1]
  list(D = D, X = X, gaps = gaps)
}

test_that("na = \"omit\" gives the fit of the rows dropped by hand, with NA rows of U in place", {
  case <- na_case()
  X <- case$X
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    X$a <- HDF5Array::writeHDF5Array(X$a, tempfile(fileext = ".h5"), name = "a")
  }
  ref <- hogsvd(Map(function(d, g) d[-g, ], case$D, case$gaps))
  fit <- hogsvd(X, na = "omit", block_rows = 13)
  expect_equal(unname(fit$v), unname(ref$v), tolerance = 1e-12)
  expect_equal(fit$values, ref$values, tolerance = 1e-12)
  expect_equal(fit$sigma, ref$sigma, tolerance = 1e-12)
  expect_identical(fit$omitted, lengths(case$gaps))
  for (i in names(X)) {
    g <- case$gaps[[i]]
    u <- as.matrix(fit$u[[i]]) # an on-disk input's U is on disk too
    expect_true(all(is.na(u[g, ])))
    expect_equal(u[-g, ], as.matrix(ref$u[[i]]), tolerance = 1e-10)
  }
  expect_output(print(fit), "a 120 \\(5 left out: missing values\\), b 8 \\(1 left out")
  # project() leaves out the same rows.
  p <- project(fit, case$X$c, na = "omit")
  expect_equal(p$sigma, fit$sigma["c", ], tolerance = 1e-10)
  expect_equal(p$u, fit$u$c, tolerance = 1e-10)
})

test_that("infinite values, inputs left with too few rows and bad policies are refused by name", {
  case <- na_case()
  X <- case$X
  cases <- list(
    list(replace(X, "c", list(replace(X$c, 7, Inf))), list(na = "omit"),
         "element 3 \\(\"c\"\\) of `x` has infinite values \\(Inf\\); `na = \"omit\"` leaves out"),
    list(replace(X, "b", list(replace(X$b, 1:8, NA))), list(na = "omit", weight = 1),
         "element 2 \\(\"b\"\\) of `x` has a missing value in every row"),
    list(replace(X, "c", list(replace(X$c, 1:60, NA))), list(na = "omit", block_rows = 10),
         "element 3 \\(\"c\"\\) of `x` has a missing value in every row"),
    list(replace(X, "b", list(replace(X$b, 1:4, NA))), list(na = "omit"),
         "element 2 \\(\"b\"\\) of `x` keeps 4 rows once the 4 with missing values are left out, fewer than its 5 columns"),
    list(X, list(), "element 1 \\(\"a\"\\) of `x` has missing or infinite values"),
    list(X, list(na = "drop"), "`na` must be one of \"fail\", \"omit\""))
  for (k in cases) expect_error(do.call(hogsvd, c(list(k[[1]]), k[[2]])), k[[3]])
})

test_that("rows missing over whole ranges of a large input are left out wherever they fall", {
  # 600 rows in blocks of 64 are reduced in several ranges of rows.
  set.seed(43)
  D <- list(a = matrix(rnorm(600 * 3), 600), b = matrix(rnorm(20 * 3), 20))
  expect_gt(length(tarnwick:::range_plan(600L, 3L, 64L)[[1]]), 2L)
  everywhere <- replace(D, "a", list(replace(D$a, cbind(1:600, rep(1:3, 200)), NA)))
  expect_error(hogsvd(everywhere, na = "omit", block_rows = 64),
               "^element 1 \\(\"a\"\\) of `x` has a missing value in every row", class = "tarnwick_missing_error")
  for (gap in list(first = 1:300, last = 301:600, ends = c(1:200, 450:600))) {
    X <- replace(D, "a", list(replace(D$a, cbind(gap, 2), NA)))
    fit <- hogsvd(X, na = "omit", block_rows = 64)
    ref <- hogsvd(list(a = D$a[-gap, ], b = D$b))
    expect_equal(fit$values, ref$values, tolerance = 1e-12)
    expect_equal(fit$sigma, ref$sigma, tolerance = 1e-12)
    expect_identical(fit$omitted[["a"]], length(gap))
  }
})
