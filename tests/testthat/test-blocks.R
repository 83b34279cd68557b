# The block engine and the job runner that every pass over the data uses.

kinds <- list(
  matrix = function(m) m,
  integer = function(m) {
    storage.mode(m) <- "integer"
    m
  },
  Matrix = function(m) Matrix::Matrix(m, sparse = TRUE),
  DelayedArray = function(m) DelayedArray::DelayedArray(m),
  HDF5Array = function(m) HDF5Array::writeHDF5Array(m, tempfile(fileext = ".h5"), name = "x"),
  SummarizedExperiment = function(m) SummarizedExperiment::SummarizedExperiment(list(counts = m)))
needs <- c(matrix = "base", integer = "base", Matrix = "Matrix", DelayedArray = "DelayedArray",
           HDF5Array = "HDF5Array", SummarizedExperiment = "SummarizedExperiment")

test_that("every input kind is read alike in one block, several, and with a short last one", {
  set.seed(31)
  X <- matrix(round(rnorm(23 * 4) * 4), 23, 4) # integer-valued, so every kind holds it
  cols <- c(3L, 1L, 4L, 2L)
  for (kind in names(kinds)) {
    if (needs[[kind]] != "base") skip_if_not_installed(needs[[kind]])
    m <- tarnwick:::input_matrix(kinds[[kind]](X), 1L, "`x`")
    input <- tarnwick:::input_handle(m, cols, "`x`")
    for (size in c(23L, 5L, 7L, 1L)) { # one block, several, a short last block, single rows
      label <- sprintf("%s in blocks of %d", kind, size)
      seen <- tarnwick:::block_reduce(input, size, function(acc, b, rows) rbind(acc, b))
      expect_identical(seen, X[, cols], label = label)
      filled <- tarnwick:::block_map(input, size, function(b, rows) b %*% diag(2, 4) + rows, 4L)
      expect_equal(filled, X[, cols] * 2 + seq_len(23), label = label)
    }
  }
})

test_that("a non-finite value is named by its input, in the block it is in", {
  X <- matrix(1, 30, 3)
  X[27, 2] <- Inf
  input <- tarnwick:::input_handle(X, NULL, "element 2 (\"b\") of `x`")
  used <- new.env()
  used$rows <- integer()
  expect_error(tarnwick:::block_reduce(input, 10L, function(acc, b, rows) used$rows <- c(used$rows, rows)),
               "^element 2 \\(\"b\"\\) of `x` has missing or infinite", class = "tarnwick_not_finite_error")
  expect_identical(used$rows, 1:20) # the third block is refused before it is used
})

test_that("an invalid tarnwick.block_mb is refused by name", {
  m <- matrix(rnorm(40), 10)
  for (bad in list(-1, 0, NA_real_, "16", c(1, 2), Inf)) {
    old <- options(tarnwick.block_mb = bad)
    expect_error(suppressMessages(hogsvd(list(m, m + 1))), "Option `tarnwick.block_mb` must be a single positive number",
                 class = "tarnwick_argument_error")
    options(old)
  }
  old <- options(tarnwick.block_mb = 0.5)
  on.exit(options(old))
  expect_s3_class(suppressMessages(hogsvd(list(m, m + 1))), "hogsvd")
})

test_that("a base matrix is read in cache-sized blocks unless block_rows or the option says", {
  skip_if_not_installed("DelayedArray")
  n <- 200L
  X <- matrix(1, 11000L, n) # more rows than a block of the default budget
  first_block <- function(m, size) {
    seen <- tarnwick:::block_reduce(tarnwick:::input_handle(m, NULL, "`x`"), size,
                                    function(acc, b, rows) c(acc, nrow(b)))
    seen[1L]
  }
  old <- options(tarnwick.block_mb = NULL)
  on.exit(options(old))
  size <- tarnwick:::block_size(NULL, n)
  expect_identical(first_block(X, size), as.integer(tarnwick:::memory_block_mb * 2^20 / (8 * n)))
  expect_identical(first_block(DelayedArray::DelayedArray(X), size),
                   as.integer(tarnwick:::default_block_mb * 2^20 / (8 * n)))
  expect_identical(first_block(X, tarnwick:::block_size(5000L, n)), 5000L)
  options(tarnwick.block_mb = 8)
  expect_identical(first_block(X, tarnwick:::block_size(NULL, n)), as.integer(8 * 2^20 / (8 * n)))
})

test_that("a worker's error reaches the caller with its class and message", {
  skip_if_not_installed("BiocParallel")
  settings <- list(BPPARAM = BiocParallel::SerialParam(), progress = FALSE)
  workers <- tarnwick:::start_workers(settings)
  on.exit(tarnwick:::stop_workers(workers))
  fails <- function(job, tick = NULL) {
    if (job == 2) stop(structure(class = c("my_failure", "error", "condition"),
                                 list(message = "job 2 went wrong", call = NULL)))
    job
  }
  expect_error(tarnwick:::run_jobs(workers, list(a = 1, b = 2), fails), "^job 2 went wrong$",
               class = "my_failure")
  expect_identical(tarnwick:::run_jobs(workers, list(a = 1, b = 3), fails), list(a = 1, b = 3))
  # The same through hogsvd(), and a back end the call started is stopped.
  D <- list(a = matrix(rnorm(40), 10), b = replace(matrix(rnorm(40), 10), 3, NA))
  param <- BiocParallel::SnowParam(2)
  expect_error(hogsvd(D, BPPARAM = param), "^element 2 \\(\"b\"\\) of `x` has missing",
               class = "tarnwick_not_finite_error")
  expect_false(BiocParallel::bpisup(param))
})

test_that("results are built by their constructors", {
  set.seed(32)
  D <- list(a = matrix(rnorm(60), 20), b = matrix(rnorm(45), 15))
  fit <- hogsvd(D)
  expect_identical(fit$rows, c(a = 20L, b = 15L))
  p <- project(fit, D$a)
  expect_s3_class(p, "hogsvd_projection")
  expect_output(print(p), "Projection of 20 rows on the 3 components")
  expect_error(tarnwick:::validate_hogsvd(replace(fit, "rows", list(c(a = 20, b = 15)))),
               "Malformed \"hogsvd\" result")
})

test_that("a block of up to .Machine$integer.max rows reads each input as one block", {
  set.seed(45)
  x <- list(a = matrix(rnorm(40), 10), b = matrix(rnorm(60), 15))
  ref <- hogsvd(x, block_rows = 15)
  fit <- hogsvd(x, block_rows = .Machine$integer.max)
  expect_identical(fit$values, ref$values)
  expect_identical(fit$u, ref$u)
  expect_identical(project(ref, x$b, block_rows = .Machine$integer.max)$sigma,
                   project(ref, x$b, block_rows = 15)$sigma)
  expect_identical(tarnwick:::row_blocks(7L, .Machine$integer.max), list(1:7))
  expect_error(hogsvd(x, block_rows = .Machine$integer.max + 1), "`block_rows` must be NULL or a single whole number")
})
