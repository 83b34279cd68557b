# Inputs split into row ranges on workers, batch schedulers, U on disk.

# hogsvd() with every input split into `k` ranges of rows, whatever the
# number of workers.
fit_in_ranges <- function(D, k, block_rows, BPPARAM = NULL, u_dir = NULL) {
  inputs <- tarnwick:::check_inputs(D, 1L)
  settings <- tarnwick:::hogsvd_settings(1e-6, 0, "orthogonal", TRUE, block_rows, BPPARAM, FALSE,
                                         "none", inputs, u_dir)
  settings$ranges <- tarnwick:::row_units(vapply(D, nrow, integer(1L)), 1, most = k)
  tarnwick:::decompose(inputs, settings)
}

on_disk <- function(m, dir = tempdir()) {
  HDF5Array::writeHDF5Array(m, tempfile(tmpdir = dir, fileext = ".h5"), name = "x")
}

# A directory removed when the calling test ends.
temp_dir <- function(env = parent.frame()) {
  dir <- tempfile("scale-out-")
  dir.create(dir)
  do.call(on.exit, list(bquote(unlink(.(dir), recursive = TRUE)), add = TRUE), envir = env)
  dir
}

# The files an on-disk U reads.
u_files <- function(u) unique(unlist(DelayedArray::seedApply(u, DelayedArray::path)))

test_that("row ranges combined in a tree give the planted decomposition, however many", {
  case <- planted_kappa(100, rows = c(400, 250, 300), n = 6, seed = 3)
  truth <- planted_truth(case)
  one <- fit_in_ranges(case$D, 1L, block_rows = 50)
  # 400 rows in 100 ranges are 4 rows each: fewer than the block and than n.
  for (k in c(2L, 3L, 16L, 100L)) {
    fit <- fit_in_ranges(case$D, k, block_rows = 50)
    expect_equal(abs(unname(fit$v)), abs(truth$v), tolerance = 1e-9)
    expect_equal(unname(fit$sigma), truth$sigma, tolerance = 1e-9)
    expect_equal(unname(fit$values), truth$values, tolerance = 1e-9)
    expect_equal(fit$v, one$v, tolerance = 1e-12)
    expect_equal(fit$values, one$values, tolerance = 1e-12)
    expect_equal(fit$sigma, one$sigma, tolerance = 1e-12)
    for (i in 1:3) {
      expect_equal(fit$u[[i]] %*% diag(fit$sigma[i, ]) %*% t(fit$v), case$D[[i]], tolerance = 1e-10)
    }
  }
})

test_that("the ranges are whole blocks of at least 32 n rows, at most 64, whatever the back end", {
  # rows, n, block size -> ranges; every range but an input's last ends on a block.
  cases <- list(list(1e6, 100L, 20971L, 47L), list(4e6, 100L, 20971L, 64L),
                list(6399, 100L, 400L, 1L), list(6400, 100L, 400L, 2L), list(600, 5L, 70L, 2L),
                list(100, 5L, 1000L, 1L), list(1e6, 250L, 8388L, 64L))
  for (case in cases) {
    ranges <- tarnwick:::range_plan(case[[1]], case[[2]], case[[3]])[[1L]]
    first <- vapply(ranges, `[`, numeric(1L), 1L)
    last <- vapply(ranges, `[`, numeric(1L), 2L)
    expect_length(ranges, case[[4]])
    expect_identical(c(first[-1L] - 1, last[length(last)]), last)
    expect_true(all((first - 1) %% case[[3]] == 0))
    if (length(ranges) > 1L) expect_true(all(last - first + 1 >= 32 * case[[2]]))
  }
})

test_that("one plan cuts the rows of every pass, and a job's blocks are its chunks", {
  # rows, size, per, most, tail -> units as first rows, and the last row
  cases <- list(
    list(150, 64, 1, Inf, TRUE, c(1, 65, 129)), # assess: a shorter last chunk of its own
    list(150, 64, 1, Inf, FALSE, c(1, 65)),     # a range: the shorter last block joins it
    list(40, 64, 1, Inf, TRUE, 1),
    list(1000, 100, 3, Inf, FALSE, c(1, 301, 601)),
    list(1000, 10, 1, 4, FALSE, c(1, 251, 501, 751)))
  for (case in cases) {
    units <- tarnwick:::row_units(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]])[[1L]]
    expect_identical(vapply(units, `[`, 0L, 1L), as.integer(case[[6]]))
    expect_identical(units[[length(units)]][2L], as.integer(case[[1]]))
  }
  # assess()'s jobs: whole chunks of one input, numbered among all inputs'.
  # (Only the shape counts: 5000 columns make chunks of 64 rows.)
  items <- list(a = list(m = matrix(0, 1000, 0), subject = "a", label = "a"),
                b = list(m = matrix(0, 70, 0), subject = "b", label = "b"))
  plan <- tarnwick:::assess_plan(items, 5000L)
  size <- as.integer(tarnwick:::chunk_rows(5000L))
  expect_identical(unname(plan$chunk_rows), c(rep(size, 1000 %/% size), 1000L %% size, size, 70L - size))
  expect_identical(unname(unlist(lapply(plan$jobs, `[[`, "chunks"))), seq_len(plan$chunks))
  job <- plan$jobs[[2L]]
  expect_identical(names(plan$jobs)[2L], sprintf("a (rows %d to %d)", job$range[1L], job$range[2L]))
  expect_identical(tarnwick:::chunk_of(job, job$range[1L] + c(3L, size - 1L)), 1L)
  expect_error(tarnwick:::chunk_of(job, job$range[1L] + c(0L, size)), "not within one chunk")
})

test_that("serial and parallel runs agree to the last bit", {
  # Workers run no native code: under a memory tool they only add time.
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  case <- planted_kappa(50, rows = c(2000, 900, 30), n = 5, seed = 8)
  # Blocks of 26 rows: the first inputs in 10 and 4 ranges.
  old <- options(tarnwick.block_mb = 0.001)
  on.exit(options(old))
  expect_length(tarnwick:::range_plan(2000, 5L, tarnwick:::block_size(NULL, 5L))[[1L]], 10L)
  serial <- hogsvd(case$D)
  params <- list(BiocParallel::SnowParam(2), if (.Platform$OS.type != "windows") BiocParallel::MulticoreParam(2))
  for (param in Filter(Negate(is.null), params)) {
    fit <- hogsvd(case$D, BPPARAM = param)
    for (field in c("v", "values", "sigma", "u")) expect_identical(fit[[field]], serial[[field]])
  }
})

test_that("a range's task for a worker that does not share this memory carries only its rows", {
  skip_if_not_installed("Matrix")
  set.seed(2)
  m <- matrix(rnorm(300 * 4), 300, dimnames = list(NULL, letters[1:4]))
  sparse <- Matrix::Matrix(m * (abs(m) > 1), sparse = TRUE)
  view <- tarnwick:::column_view(m, c(4L, 2L), c("d", "b"))
  for (input in list(m, sparse, view)) {
    job <- list(m = input, range = c(101L, 250L), label = "a")
    sent <- tarnwick:::range_rows_only(job)
    expect_identical(dim(sent$m), dim(input))
    expect_lt(length(serialize(sent, NULL)), 0.6 * length(serialize(job, NULL)))
    # Read by the rows of the whole input, as every pass does.
    expect_identical(tarnwick:::read_rows(sent$m, 180:250, 2:1), tarnwick:::read_rows(input, 180:250, 2:1))
    # A job with the input and more, and one of the whole input, as they were.
    wrapped <- tarnwick:::range_rows_only(list(input = job, coef = 1))
    expect_identical(wrapped$input$m, sent$m)
    expect_identical(tarnwick:::range_rows_only(list(m = input, range = c(1L, 300L))), list(m = input, range = c(1L, 300L)))
  }
})

test_that("the U of an on-disk input is written to HDF5 files by its ranges' workers", {
  # Workers and schedulers run no native code: under a memory tool they only add time.
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  case <- planted_kappa(10, rows = c(600, 40), n = 5, seed = 4)
  dir <- temp_dir()
  disk <- list(a = on_disk(case$D[[1]]), b = case$D[[2]])
  fit <- hogsvd(disk, block_rows = 70, u_dir = dir, BPPARAM = BiocParallel::SnowParam(2))
  expect_s4_class(fit$u$a, "DelayedMatrix")
  expect_true(is.matrix(fit$u$b))
  files <- u_files(fit$u$a)
  expect_length(files, 2L) # one per range
  expect_true(all(dirname(files) == normalizePath(dir)))
  # U_a Sigma_a V' rebuilds the input.
  expect_equal(as.matrix(fit$u$a) %*% diag(fit$sigma["a", ]) %*% t(fit$v), case$D[[1]],
               tolerance = 1e-10, ignore_attr = TRUE)
  # project() gives the same choice.
  p <- project(fit, disk$a, u_dir = dir)
  expect_s4_class(p$u, "DelayedMatrix")
  expect_equal(as.matrix(p$u), as.matrix(fit$u$a), tolerance = 1e-10)
  expect_equal(p$sigma, fit$sigma["a", ], tolerance = 1e-10)
})

test_that("a failing range names the input and its rows, and leaves no file of U", {
  # Workers and schedulers run no native code: under a memory tool they only add time.
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  set.seed(5)
  D <- list(a = matrix(rnorm(600 * 5), 600), b = matrix(rnorm(50 * 5), 50))
  fit <- hogsvd(D, u = FALSE)
  dir <- temp_dir()
  param <- BiocParallel::SnowParam(2)
  # A non-finite value in the last block of the second task's rows: its first
  # blocks, and the whole first task, are written before it is read.
  bad <- D$a
  bad[590, 2] <- NaN
  expect_error(project(fit, on_disk(bad), block_rows = 50, u_dir = dir, BPPARAM = param),
               "^`newdata` \\(rows 201 to 600\\) has missing or infinite values", class = "tarnwick_not_finite_error")
  expect_length(dir(dir), 0L)
  # A file whose compressed chunks cannot be read, in the reduction.
  path <- tempfile(fileext = ".h5")
  broken <- list(a = HDF5Array::writeHDF5Array(D$a, path, "x", chunkdim = c(50L, 5L), level = 6L), b = D$b)
  con <- file(path, "r+b")
  seek(con, file.size(path) %/% 2, rw = "write")
  writeBin(as.raw(rep(0x55, 2000)), con)
  close(con)
  expect_error(hogsvd(broken, block_rows = 50, u_dir = dir, BPPARAM = param),
               "^element 1 \\(\"a\"\\) of `x` \\(rows [0-9]+ to [0-9]+\\) could not be processed \\(reducing\\): ",
               class = "tarnwick_task_error")
  expect_length(dir(dir), 0L)
  # A worker that dies: which of its tasks it ran is lost with it, so every
  # task of the call is named. (In a child R: the dead worker's connection
  # complains when that R ends.)
  e <- in_child(c(
    "workers <- tarnwick:::start_workers(list(BPPARAM = BiocParallel::SnowParam(2), progress = FALSE))",
    "jobs <- lapply(c('rows 1 to 300', 'rows 301 to 600'), function(r) list(subject = sprintf('element 1 (\\\"a\\\") of `x` (%s)', r)))",
    "die <- function(job, tick) if (grepl('301', job$subject)) tools::pskill(Sys.getpid()) else 1",
    "e <- tryCatch(tarnwick:::run_jobs(workers, jobs, die), error = identity)",
    "tarnwick:::stop_workers(workers)",
    "list(class = class(e), message = conditionMessage(e))"), threads = 1L)
  expect_true("tarnwick_worker_error" %in% e$class)
  expect_match(e$message, paste0("^A worker failed while running the tasks of element 1 \\(\"a\"\\) of `x` ",
                                 "\\(rows 1 to 300\\); element 1 \\(\"a\"\\) of `x` \\(rows 301 to 600\\): "))
})

test_that("project() of on-disk newdata takes each scale rule, and a failure leaves no file of U", {
  skip_if_not_installed("HDF5Array")
  set.seed(6)
  x <- list(a = matrix(rnorm(200 * 4, sd = 3), 200), b = matrix(rnorm(30 * 4), 30))
  gap <- c(5, 77, 150)
  gaps <- replace(x$a, cbind(gap, c(1, 4, 2)), NA)
  dir <- temp_dir()
  for (rule in c("none", "frobenius", "rows")) {
    fit <- hogsvd(x, scale = rule, u = FALSE)
    # The fitted rows give the fit's sigma; with rows left out for missing
    # values, what the other rows give. On disk as in memory.
    full <- project(fit, x$a)
    expect_equal(full$sigma, fit$sigma["a", ], tolerance = 1e-10, label = rule)
    kept <- project(fit, x$a[-gap, ])
    cases <- list(list(data = on_disk(x$a), na = "fail", ref = full, rows = seq_len(200)),
                  list(data = gaps, na = "omit", ref = kept, rows = -gap),
                  list(data = on_disk(gaps), na = "omit", ref = kept, rows = -gap))
    for (case in cases) {
      p <- project(fit, case$data, na = case$na, block_rows = 40, u_dir = dir)
      label <- sprintf("scale %s, %s, na = %s", rule, class(case$data)[1L], case$na)
      expect_equal(p$sigma, case$ref$sigma, tolerance = 1e-12, label = label)
      expect_equal(as.matrix(p$u)[case$rows, ], case$ref$u, tolerance = 1e-12, label = label)
    }
  }
  # A failure once the rows are projected (none of them is left) removes the files.
  unlink(dir(dir, full.names = TRUE))
  expect_error(project(fit, on_disk(matrix(NA_real_, 100, 4)), na = "omit", block_rows = 40, u_dir = dir),
               "in every row", class = "tarnwick_missing_error")
  expect_length(dir(dir), 0L)
})

test_that("socket workers project on-disk newdata as this process does", {
  # A fresh worker has not loaded the input's class package when the pass
  # asks for the input's rows.
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("BiocParallel")
  set.seed(7)
  x <- list(a = matrix(rnorm(300 * 4), 300), b = matrix(rnorm(30 * 4), 30))
  fit <- hogsvd(x, u = FALSE)
  p <- project(fit, on_disk(x$a), block_rows = 40, u_dir = temp_dir(), BPPARAM = BiocParallel::SnowParam(2))
  ref <- project(fit, x$a)
  expect_equal(p$sigma, ref$sigma, tolerance = 1e-12)
  expect_equal(as.matrix(p$u), ref$u, tolerance = 1e-12)
})

test_that("a u_dir where no file can be made is refused by name, before any work", {
  skip_if_not_installed("HDF5Array")
  # file.access() calls /sys writable for root, but no file can be made there.
  skip_if_not(dir.exists("/sys") && file.access("/sys", 2L) == 0L, "no /sys that file.access() calls writable")
  set.seed(7)
  x <- list(a = matrix(rnorm(60), 15), b = matrix(rnorm(40), 10))
  disk <- on_disk(x$a)
  expect_error(hogsvd(list(a = disk, b = x$b), u_dir = "/sys"),
               "^`u_dir` must be a directory where files can be made, for the U of element 1 \\(\"a\"\\) of `x`; \"/sys\" is not",
               class = "tarnwick_argument_error")
  expect_error(project(hogsvd(x, u = FALSE), disk, u_dir = "/sys"),
               "^`u_dir` must be a directory where files can be made, for the U of `newdata`",
               class = "tarnwick_argument_error")
  # Without U on disk the directory is not needed.
  expect_s3_class(hogsvd(list(a = disk, b = x$b), u = FALSE, u_dir = "/sys"), "hogsvd")
})

test_that("BatchtoolsParam with two local workers serves repeated calls", {
  # Workers and schedulers run no native code: under a memory tool they only add time.
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_on_cran()
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_if_not_installed("HDF5Array")
  case <- planted_kappa(10, rows = c(600, 40), n = 5, seed = 6)
  truth <- planted_truth(case)
  disk <- list(a = on_disk(case$D[[1]]), b = case$D[[2]])
  dir <- temp_dir()
  # Polling every 0.2 s instead of batchtools' 5 s and more.
  conf <- file.path(dir, "batchtools.conf.R")
  writeLines("sleep <- 0.2", conf)
  param <- BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "multicore",
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = file.path(dir, "registry"),
                                                        conf.file = conf))
  for (call in 1:2) {
    fit <- suppressMessages(hogsvd(disk, block_rows = 70, u_dir = dir, BPPARAM = param))
    expect_equal(abs(unname(fit$v)), abs(truth$v), tolerance = 1e-9)
    expect_equal(unname(fit$sigma), truth$sigma, tolerance = 1e-9)
    expect_length(u_files(fit$u$a), 2L)
    expect_equal(as.matrix(fit$u$a) %*% diag(fit$sigma[1, ]) %*% t(fit$v), case$D[[1]],
                 tolerance = 1e-10, ignore_attr = TRUE)
  }
})

test_that("a forked worker's result file cut short at close is not sent, and read files are removed", {
  skip_on_os(c("windows", "mac"))
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  # A small result stays in the connection's buffer until close, where the
  # full device fails it with only a warning. The link goes with the failure;
  # /dev/full itself stays.
  link <- tempfile()
  on.exit(unlink(link))
  skip_if_not(file.symlink("/dev/full", link), "no symbolic links")
  # (file() warns that a device is not a regular file.) The connection is closed.
  open_before <- nrow(showConnections(all = TRUE))
  expect_false(suppressWarnings(tarnwick:::write_native(matrix(c(1.5, 2, 3, 4), 2), link)))
  expect_identical(nrow(showConnections(all = TRUE)), open_before)
  expect_false(basename(link) %in% list.files(dirname(link)))
  expect_true(file.exists("/dev/full"))
  # Files read back go, the ones after a failed read too.
  good <- tempfile()
  expect_true(tarnwick:::write_native(diag(3), good))
  bad <- tempfile()
  writeBin(as.raw(1:7), bad)
  files <- lapply(c(good, bad, good), function(p) structure(list(path = p), class = "tarnwick_result_file"))
  expect_error(tarnwick:::read_results(files))
  expect_false(any(file.exists(c(good, bad))))
  expect_true(tarnwick:::write_native(diag(3), good))
  expect_identical(tarnwick:::read_results(list(1, files[[1]]))[[2]], diag(3))
  expect_false(file.exists(good))
})

test_that("socket workers load the packages of an on-disk input without a word", {
  # Workers and schedulers run no native code: under a memory tool they only add time.
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_without_child()
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  # In a child R, whose workers print to its output: a worker that attaches
  # HDF5Array says so there, with its dependencies and what they mask.
  got <- run_child(c(
    "set.seed(1)",
    "x <- list(a = HDF5Array::writeHDF5Array(matrix(rnorm(400), 100), tempfile(fileext = '.h5'), 'x'),",
    "          b = matrix(rnorm(40), 10))",
    "fit <- hogsvd(x, BPPARAM = BiocParallel::SnowParam(2))",
    "a <- assess(fit, x, B = 20, null = 20, seed = 1, BPPARAM = BiocParallel::SnowParam(2))",
    "cat('done\\n')"))
  expect_identical(got$status, 0L)
  expect_true("done" %in% got$out)
  expect_false(any(grepl("Loading required package|Attaching package|masked from", got$out)))
})
