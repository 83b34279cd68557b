# A MultiAssayExperiment: its experiments as inputs on the primaries they share.

# Three experiments over partly overlapping patients p1..p8, each with its own
# column names and order: a base matrix, a SummarizedExperiment and an on-disk
# HDF5 matrix.
mae_case <- function() {
  set.seed(31)
  pat <- paste0("p", 1:8)
  has <- list(a = pat[1:6], b = pat[c(8, 7, 5, 4, 3, 2, 1)], c = pat[c(2:8)])
  rows <- c(a = 40, b = 9, c = 30)
  D <- lapply(names(has), function(e) {
    matrix(rnorm(rows[[e]] * length(has[[e]])), rows[[e]],
           dimnames = list(NULL, paste0(e, "_", has[[e]])))
  })
  names(D) <- names(has)
  smap <- do.call(rbind, lapply(names(has), function(e) {
    data.frame(assay = e, primary = has[[e]], colname = colnames(D[[e]]))
  }))
  experiments <- MultiAssayExperiment::ExperimentList(
    a = D$a, b = SummarizedExperiment::SummarizedExperiment(list(x = D$b)),
    c = HDF5Array::writeHDF5Array(D$c, tempfile(fileext = ".h5"), name = "c", with.dimnames = TRUE))
  mae <- MultiAssayExperiment::MultiAssayExperiment(
    experiments, colData = S4Vectors::DataFrame(row.names = pat),
    sampleMap = S4Vectors::DataFrame(smap))
  # By hand: the patients all three have, in the order of colData.
  by_hand <- function(e, shared) D[[e]][, paste0(e, "_", shared), drop = FALSE]
  list(mae = mae, D = D, by_hand = by_hand)
}

skip_without_mae <- function() {
  skip_if_not_installed("MultiAssayExperiment")
  skip_if_not_installed("HDF5Array")
}

test_that("a MultiAssayExperiment gives the fit of its experiments intersected by hand", {
  skip_without_mae()
  case <- mae_case()
  expect_message(fit <- hogsvd(case$mae, block_rows = 7),
                 "the 3 experiments share 4 primary samples; columns left out: a 2, b 3, c 3")
  shared <- paste0("p", 2:5)
  ref <- hogsvd(lapply(c(a = "a", b = "b", c = "c"), case$by_hand, shared = shared))
  expect_equal(unname(fit$v), unname(ref$v), tolerance = 1e-12)
  expect_equal(fit$values, ref$values, tolerance = 1e-12)
  expect_equal(fit$sigma, ref$sigma, tolerance = 1e-12)
  expect_identical(rownames(fit$v), shared)
  # The on-disk experiment stays on disk, a delayed subset of its columns.
  inputs <- suppressMessages(tarnwick:::check_inputs(case$mae, 1L))
  expect_s4_class(inputs$items$c$m, "DelayedMatrix")
  expect_identical(colnames(inputs$items$c$m), shared)
  # Two of them, by name or position: the primaries those two share.
  two <- suppressMessages(hogsvd(case$mae, experiments = c("a", "c")))
  ref2 <- hogsvd(lapply(c(a = "a", c = "c"), case$by_hand, shared = paste0("p", 2:6)))
  expect_equal(two$values, ref2$values, tolerance = 1e-12)
  expect_equal(suppressMessages(hogsvd(case$mae, experiments = c(1, 3)))$values, two$values)
})

test_that("too few shared primaries, replicates and bad choices are refused", {
  skip_without_mae()
  case <- mae_case()
  mae <- case$mae
  # The constructor says which primaries no experiment has left.
  few <- suppressMessages(MultiAssayExperiment::MultiAssayExperiment(
    MultiAssayExperiment::ExperimentList(a = case$D$a[, 1:2], c = case$D$c[, 5:7]),
    colData = MultiAssayExperiment::colData(mae),
    sampleMap = MultiAssayExperiment::sampleMap(mae)[
      MultiAssayExperiment::sampleMap(mae)$colname %in% c("a_p1", "a_p2", "c_p6", "c_p7", "c_p8"), ]))
  twice <- mae
  MultiAssayExperiment::sampleMap(twice)$primary[2] <- "p1"
  words <- mae
  a <- case$D$a
  MultiAssayExperiment::experiments(words)[["a"]] <- matrix(as.character(a), nrow(a), dimnames = dimnames(a))
  cases <- list(
    list(words, NULL, "experiment 1 \\(\"a\"\\) of `x` must be a numeric matrix, not a character matrix"),
    list(few, NULL, "The experiments \"a\", \"c\" of `x` share 0 primary samples; .* needs at least 2"),
    list(twice, NULL, "experiment 1 \\(\"a\"\\) of `x` has more than one column for primary sample \"p1\""),
    list(mae, "z", "`experiments` must name or number distinct experiments of `x` among \"a\", \"b\", \"c\""),
    list(mae, 2, "`experiments` must choose at least two experiments; it chooses 1"),
    list(mae, -(1:2), "`experiments` must choose at least two experiments; it chooses 1"),
    list(mae, c(-1, 1), "`experiments` must name or number .*; it mixes positive and negative positions"),
    list(mae, c(1, NA), "`experiments` must name or number .*; it has a missing value"),
    list(mae, c(0, 1, 2), "`experiments` must name or number .*; 0 is not a position from 1 to 3"),
    list(mae, c(1, 4), "`experiments` must name or number .*; 4 is not a position from 1 to 3"),
    list(mae, c(1, 2.5), "`experiments` must name or number .*; 2.5 is not a whole number"),
    list(mae, c(1, 3, 1), "`experiments` must name or number .*; it picks \"a\" more than once"),
    list(mae, c(TRUE, FALSE), "`experiments` must name or number .*; as a logical vector it needs 3 values, not 2"),
    list(mae, list(1, 2), "`experiments` must name or number .*; it is an object of class \"list\""),
    list(case$D, "a", "`experiments` picks experiments of a MultiAssayExperiment"))
  for (k in cases) {
    expect_error(suppressMessages(hogsvd(k[[1]], experiments = k[[2]])), k[[3]])
  }
})

test_that("experiments can be left out by negative positions", {
  skip_without_mae()
  mae <- mae_case()$mae
  fit <- suppressMessages(hogsvd(mae, experiments = -2))
  ref <- suppressMessages(hogsvd(mae, experiments = c("a", "c")))
  expect_identical(names(fit$rows), c("a", "c"))
  expect_identical(fit$values, ref$values)
})

# Experiments "b" (a SummarizedExperiment with two assays, the fit using the
# second) and "c" (on disk), in that order, chosen from three.
chosen_case <- function() {
  case <- mae_case()
  b <- case$D$b
  MultiAssayExperiment::experiments(case$mae)[["b"]] <- SummarizedExperiment::SummarizedExperiment(
    list(raw = b * 0 + 1, x = b), rowData = S4Vectors::DataFrame(gene = paste0("g", seq_len(nrow(b)))))
  case$fit <- suppressMessages(hogsvd(case$mae, experiments = c("b", "c"), assay = "x"))
  # The primaries b and c share, in the order of colData.
  case$by_hand <- lapply(c(b = "b", c = "c"), case$by_hand, shared = paste0("p", c(2:5, 7:8)))
  case
}

test_that("a fit of chosen experiments is assessed on the MultiAssayExperiment it came from", {
  skip_without_mae()
  case <- chosen_case()
  expect_identical(case$fit$source, list(experiments = c("b", "c"), assay = "x"))
  # The experiments and the assay the fit used, not all three and the first
  # assay: the same as the assessment of the same data given as matrices.
  expect_message(a <- assess(case$fit, case$mae, B = 20, null = 20, seed = 3),
                 "^assess: the 2 experiments share 6 primary samples")
  ref <- assess(hogsvd(case$by_hand), case$by_hand, B = 20, null = 20, seed = 3)
  expect_equal(a$table, ref$table, tolerance = 1e-10)
  expect_equal(a$share, ref$share, tolerance = 1e-10)
})

test_that("add_to_rowdata() gives the chosen experiments of a MultiAssayExperiment their U", {
  skip_without_mae()
  case <- chosen_case()
  out <- add_to_rowdata(case$fit, case$mae, name = "u")
  expect_s4_class(out, "MultiAssayExperiment")
  exps <- MultiAssayExperiment::experiments(out)
  rd <- SummarizedExperiment::rowData(exps[["b"]])
  expect_identical(rd$gene, paste0("g", 1:9)) # the row data it had are kept
  expect_equal(unname(as.matrix(rd$u)), unname(case$fit$u$b))
  # Experiments that are matrices, and those the fit left out, are as they were.
  before <- MultiAssayExperiment::experiments(case$mae)
  expect_identical(exps[["a"]], before[["a"]])
  expect_identical(exps[["c"]], before[["c"]])
  without_b <- suppressWarnings(suppressMessages(case$mae[, , c("a", "c")]))
  expect_error(add_to_rowdata(case$fit, without_b),
               "`x` has no experiment \"b\", which `object` was fitted to")
  expect_error(add_to_rowdata(hogsvd(case$by_hand), case$mae),
               "`object` was not fitted to a MultiAssayExperiment")
  # An experiment of other rows is named as the experiment it is in `x`
  # (b, second of three), not by its place among the fitted ones.
  short <- case$mae
  exps <- MultiAssayExperiment::experiments(short)
  exps[["b"]] <- exps[["b"]][1:8, ]
  MultiAssayExperiment::experiments(short) <- exps
  expect_error(add_to_rowdata(case$fit, short), paste0(
    "^experiment 2 \\(\"b\"\\) of `x` has 8 rows, but the input it stands for in `object` had 9\\.$"),
    class = "tarnwick_argument_error")
})

test_that("U of an on-disk experiment is on disk in u_dir, as for the same input given directly", {
  skip_without_mae()
  case <- chosen_case()
  dir <- tempfile("u-dir-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fit <- suppressMessages(hogsvd(case$mae, experiments = c("b", "c"), assay = "x", u_dir = dir))
  expect_s4_class(fit$u$c, "DelayedMatrix")
  expect_true(is.matrix(fit$u$b))
  files <- unlist(DelayedArray::seedApply(fit$u$c, DelayedArray::path))
  expect_identical(unique(dirname(files)), normalizePath(dir))
  ref <- hogsvd(case$by_hand)
  expect_equal(unname(as.matrix(fit$u$c)), unname(ref$u$c), tolerance = 1e-12)
  expect_error(suppressMessages(hogsvd(case$mae, u_dir = file.path(dir, "none"))),
               "`u_dir` must be a directory where files can be made")
})
