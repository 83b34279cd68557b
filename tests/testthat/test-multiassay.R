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
  # The on-disk experiment stays on disk, read through a view of its columns.
  inputs <- suppressMessages(tarnwick:::check_inputs(case$mae, 1L))
  expect_s4_class(inputs$items$c$m$m, "DelayedMatrix")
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
    list(case$D, "a", "`experiments` picks experiments of a MultiAssayExperiment"))
  for (k in cases) {
    expect_error(suppressMessages(hogsvd(k[[1]], experiments = k[[2]])), k[[3]])
  }
})
