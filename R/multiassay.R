# A MultiAssayExperiment as the inputs of hogsvd(): each chosen experiment is
# one input, and its columns are those of the primary samples (patients) that
# every chosen experiment has, in the order of colData(x), named after them.
# The experiments keep their kind: each is a column view (input-kinds.R) of
# the experiment as it is, on disk, sparse or a SummarizedExperiment (its
# assay chosen by `assay` as for any input), read a block of rows at a time.

is_multiassay <- function(x) isS4(x) && methods::is(x, "MultiAssayExperiment")

# The chosen experiments as a named list of inputs on the shared primaries,
# and how messages name each of them. Says how many columns each one loses.
multiassay_inputs <- function(x, experiments) {
  need_package("MultiAssayExperiment", "MultiAssayExperiment inputs")
  all_names <- names(x)
  chosen <- choose_experiments(experiments, all_names)
  labels <- all_names[chosen]
  subjects <- vapply(chosen, input_subject, "", given = all_names, what = "experiment")
  map <- MultiAssayExperiment::sampleMap(x)
  exps <- MultiAssayExperiment::experiments(x)
  # The primary of each column of each chosen experiment.
  primaries <- lapply(seq_along(chosen), function(j) {
    mine <- map[as.character(map$assay) == labels[j], , drop = FALSE]
    p <- as.character(mine$primary)[match(colnames(exps[[chosen[j]]]), as.character(mine$colname))]
    twice <- p[!is.na(p) & duplicated(p)]
    if (length(twice)) replicate_error(subjects[j], twice[1L])
    p
  })
  shared <- Reduce(intersect, primaries, rownames(MultiAssayExperiment::colData(x)))
  if (length(shared) < min_shared_columns) too_few_shared_error(length(shared), labels)
  inputs <- lapply(seq_along(chosen), function(j) {
    column_view(exps[[chosen[j]]], match(shared, primaries[[j]]), shared)
  })
  names(inputs) <- labels
  lost <- lengths(primaries) - length(shared)
  if (any(lost > 0L)) {
    message(sprintf("hogsvd: the %d experiments share %d primary samples; columns left out: %s.",
                    length(chosen), length(shared), paste(labels, lost, collapse = ", ")))
  }
  list(inputs = inputs, subjects = subjects)
}

# Positions of the experiments `experiments` picks (names, positions or a
# logical vector; NULL for all), at least two of them.
choose_experiments <- function(experiments, all_names) {
  all <- seq_along(all_names)
  chosen <- if (is.null(experiments)) {
    all
  } else if (is.character(experiments)) {
    match(experiments, all_names)
  } else if (is.logical(experiments) && length(experiments) == length(all)) {
    all[experiments]
  } else if (is.numeric(experiments) && all(experiments == trunc(experiments))) {
    all[experiments]
  } else {
    NA
  }
  if (length(chosen) == 0L || anyNA(chosen) || anyDuplicated(chosen) || any(chosen < 1L)) {
    argument_error(sprintf("`experiments` must name or number distinct experiments of `x` among %s.",
                           toString(sprintf("\"%s\"", all_names))))
  }
  if (length(chosen) < 2L) {
    argument_error(sprintf("`experiments` must choose at least two experiments; it chooses %d.",
                           length(chosen)))
  }
  chosen
}
