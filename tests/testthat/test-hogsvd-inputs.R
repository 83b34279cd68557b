# Every input kind gives the result of the same data as base matrices.
same_fit <- function(fit, ref) {
  expect_equal(unname(fit$v), unname(ref$v), tolerance = 1e-12)
  expect_equal(fit$values, ref$values, tolerance = 1e-12)
  expect_equal(fit$sigma, ref$sigma, tolerance = 1e-12)
}

# Inputs large enough to be reduced block by block (more than 2n rows).
base_inputs <- function() {
  set.seed(21)
  D <- list(a = matrix(rnorm(300 * 5), 300), b = matrix(rnorm(7 * 5), 7),
            c = matrix(rnorm(120 * 5), 120))
  for (i in seq_along(D)) dimnames(D[[i]]) <- list(paste0(names(D)[i], seq_len(nrow(D[[i]]))), paste0("s", 1:5))
  D
}

test_that("reading in blocks smaller than the inputs changes nothing", {
  D <- base_inputs()
  ref <- hogsvd(D)
  for (rows in c(1, 13, 299)) {
    fit <- hogsvd(D, block_rows = rows)
    same_fit(fit, ref)
    expect_equal(fit$u, ref$u, tolerance = 1e-10)
  }
  withr_opt <- options(tarnwick.block_mb = 0.001) # blocks of 4n rows
  on.exit(options(withr_opt))
  same_fit(hogsvd(D), ref)
})

test_that("sparse, DelayedArray, HDF5 and SummarizedExperiment inputs match base matrices", {
  D <- base_inputs()
  ref <- hogsvd(D)
  kinds <- list(
    Matrix = function(m) Matrix::Matrix(m * (abs(m) > 0.5), sparse = TRUE),
    DelayedArray = function(m) DelayedArray::DelayedArray(m),
    HDF5Array = function(m) HDF5Array::writeHDF5Array(m, tempfile(fileext = ".h5"), name = "x", with.dimnames = TRUE),
    SummarizedExperiment = function(m) SummarizedExperiment::SummarizedExperiment(list(counts = m * 0, logcounts = m)))
  for (kind in names(kinds)) {
    skip_if_not_installed(kind)
    make <- kinds[[kind]]
    X <- D
    X$a <- make(D$a)
    X$c <- make(D$c)
    dense <- D
    if (kind == "Matrix") dense[c("a", "c")] <- lapply(X[c("a", "c")], as.matrix)
    want <- hogsvd(dense)
    fit <- hogsvd(X, block_rows = 50, assay = "logcounts")
    same_fit(fit, want)
    # The U of a DelayedArray input is one too, backed by an HDF5 file.
    if (kind %in% c("DelayedArray", "HDF5Array")) expect_s4_class(fit$u$a, "DelayedMatrix")
    expect_equal(lapply(fit$u, as.matrix), want$u, tolerance = 1e-10, label = kind)
  }
  skip_if_not_installed("S4Vectors")
  same_fit(hogsvd(S4Vectors::SimpleList(D)), ref)
})

test_that("columns are matched by name when all inputs share them, by position otherwise", {
  D <- base_inputs()
  ref <- hogsvd(D)
  shuffled <- D
  shuffled$b <- D$b[, c(3, 1, 5, 2, 4)]
  shuffled$c <- D$c[, 5:1]
  fit <- hogsvd(shuffled)
  same_fit(fit, ref)
  expect_identical(rownames(fit$v), paste0("s", 1:5))
  # Names of another set (another organism's samples): by position.
  other <- D
  colnames(other$b) <- paste0("t", 1:5)
  other$b <- other$b[, 5:1]
  by_position <- hogsvd(other)
  same_fit(by_position, hogsvd(lapply(other, unname)))
})

test_that("project() gives a decomposed input its own U and sigma, also after u = FALSE", {
  D <- base_inputs()
  fit <- hogsvd(D)
  lean <- hogsvd(D, u = FALSE)
  expect_null(lean$u)
  same_fit(lean, fit)
  for (i in names(D)) {
    p <- project(lean, D[[i]])
    expect_equal(p$sigma, fit$sigma[i, ], tolerance = 1e-10)
    expect_equal(p$u, fit$u[[i]], tolerance = 1e-10)
  }
  # Columns in another order are matched by name; a new data set is placed
  # in the basis and rebuilt from it.
  p <- project(lean, D$a[, 5:1])
  expect_equal(p$sigma, fit$sigma["a", ], tolerance = 1e-10)
  set.seed(22)
  X <- matrix(rnorm(40), 8, 5, dimnames = list(NULL, paste0("s", 1:5)))
  q <- project(lean, X)
  expect_equal(q$u %*% diag(q$sigma) %*% t(lean$v), X, tolerance = 1e-10, ignore_attr = TRUE)
  expect_error(reconstruct(lean), "fitted with `u = FALSE`; use project()")
  expect_error(project(lean, X[, 1:4]), "`newdata` has 4 columns, but the decomposed inputs have 5")
  expect_error(project(lean, replace(X, 3, NaN)), "`newdata` has missing or infinite values")
})

test_that("a BiocParallel socket cluster of 2 workers gives the serial result", {
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  D <- base_inputs()
  ref <- hogsvd(D)
  fit <- hogsvd(D, block_rows = 40, BPPARAM = BiocParallel::SnowParam(2))
  same_fit(fit, ref)
  expect_equal(fit$u, ref$u, tolerance = 1e-10)
  # An on-disk input travels as its file's handle; the worker loads its class.
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    disk <- D
    disk$a <- HDF5Array::writeHDF5Array(D$a, tempfile(fileext = ".h5"), name = "a", with.dimnames = TRUE)
    same_fit(hogsvd(disk, block_rows = 40, BPPARAM = BiocParallel::SnowParam(2)), ref)
  }
  # A failure on a worker reaches the user with its own message.
  D$c[7, 2] <- NA
  expect_error(hogsvd(D, BPPARAM = BiocParallel::SerialParam()),
               "^element 3 \\(\"c\"\\) of `x` has missing or infinite values")
})

test_that("bad input kinds, assays and settings are refused by name", {
  D <- base_inputs()
  cases <- list(
    list(list(a = D$a, b = as.data.frame(D$b)), list(), "element 2 \\(\"b\"\\) of `x` must be a numeric matrix"),
    list(D, list(assay = c(1, 2)), "`assay` must be a single assay name or a positive whole number"),
    list(D, list(assay = Inf), "`assay` must be a single assay name or a positive whole number"),
    list(D, list(method = "lu"), "`method` must be one of \"orthogonal\", \"gram\""),
    list(D, list(u = NA), "`u` must be TRUE or FALSE"),
    list(D, list(block_rows = 0), "`block_rows` must be NULL or a single whole number, at least 1"),
    list(D, list(block_rows = matrix(10)), "`block_rows` must be NULL or a single whole number, at least 1"),
    list(D, list(progress = "yes"), "`progress` must be TRUE or FALSE"),
    list(D, list(tol = matrix(1e-6)), "`tol` must be a single finite number"),
    # Last: without BiocParallel the rest of the test is skipped.
    list(D, list(BPPARAM = 2), "`BPPARAM` must be NULL or a BiocParallel back end"))
  for (case in cases) {
    if (identical(case[[2]], list(BPPARAM = 2))) skip_if_not_installed("BiocParallel")
    expect_error(do.call(hogsvd, c(list(case[[1]]), case[[2]])), case[[3]])
  }
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(list(counts = D$a))
  expect_error(hogsvd(list(se, D$b), assay = "logcounts"),
               "element 1 of `x` has no assay \"logcounts\"; its assays are \"counts\"")
})

test_that("a missing optional package is named with how to install it", {
  expect_error(tarnwick:::need_package("tarnwickNoSuchPackage", "HDF5 inputs"),
               "Package \"tarnwickNoSuchPackage\" is needed for HDF5 inputs; install it with BiocManager::install")
})

test_that("progress is shown on request and is silent otherwise", {
  D <- base_inputs()
  expect_silent(hogsvd(D, progress = FALSE))
  tick <- tarnwick:::progress_reporter(TRUE, c("a", "b"))
  expect_silent(tick(1L, 1L, 2L)) # nothing within the first two seconds
})

test_that("errors a new user meets say what to do", {
  set.seed(47)
  m <- matrix(rnorm(40), 10, 4)
  genes <- data.frame(id = paste0("g", 1:10), symbol = letters[1:10], s1 = rnorm(10), s2 = rnorm(10),
                      s3 = rnorm(10), s4 = rnorm(10))
  annotated <- cbind(genes, as.data.frame(matrix(letters[1:60], 10, dimnames = list(NULL, paste0("n", 1:6)))))
  dependent <- lapply(list(m, m[1:8, ] + 1), function(d) cbind(d, d[, 1] + d[, 2]))
  cases <- list(
    `a data frame input` = function() hogsvd(list(a = genes, b = m)),
    `one with many text columns` = function() hogsvd(list(a = annotated, b = m)),
    `a data frame as x` = function() hogsvd(genes),
    `a data frame as newdata` = function() project(hogsvd(list(m, m + 1)), as.data.frame(m)),
    `an input with more columns than rows` = function() hogsvd(list(a = m[1:3, ], b = m)),
    `inputs that share a linear combination of columns` = function() hogsvd(dependent, weight = 1),
    `inputs of zeros only` = function() hogsvd(list(0 * m, 0 * m), weight = 1))
  errors <- lapply(cases, function(f) error_of(f()))
  for (e in errors) expect_s3_class(e, "tarnwick_error")
  expect_snapshot({
    for (k in names(errors)) writeLines(c(paste0(k, ":"), strwrap(conditionMessage(errors[[k]]), 90, prefix = "  ")))
  })
})

test_that("a SummarizedExperiment with NA row names gets its U in the row data", {
  skip_if_not_installed("SummarizedExperiment")
  set.seed(49)
  x <- list(a = matrix(rnorm(40), 10), b = matrix(rnorm(32), 8))
  se <- lapply(x, function(m) SummarizedExperiment::SummarizedExperiment(list(counts = m)))
  rownames(se$a) <- c("g1", NA, paste0("g", 3:10))
  fit <- hogsvd(se)
  out <- add_to_rowdata(fit, se)
  u <- SummarizedExperiment::rowData(out$a, use.names = FALSE)$hogsvd_u
  expect_equal(unname(u), unname(hogsvd(x)$u$a))
  expect_identical(rownames(out$a), rownames(se$a))
})
