# A MultiAssayExperiment as the inputs of hogsvd(): each chosen experiment is
# one input, and its columns are those of the primary samples (patients) that
# every chosen experiment has, in the order of colData(x), named after them.
# The experiments keep their kind: each is a column view (input-kinds.R) of
# the experiment as it is, on disk, sparse or a SummarizedExperiment (its
# assay chosen by `assay` as for any input), read a block of rows at a time.

is_multiassay <- function(x) isS4(x) && methods::is(x, "MultiAssayExperiment")

# The chosen experiments as a named list of inputs on the shared primaries,
# and how messages name each of them. Says (as `caller`) how many columns
# each one loses.
multiassay_inputs <- function(x, experiments, caller = "hogsvd") {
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
    message(sprintf("%s: the %d experiments share %d primary samples; columns left out: %s.",
                    caller, length(chosen), length(shared), paste(labels, lost, collapse = ", ")))
  }
  list(inputs = inputs, subjects = subjects)
}

# Positions of the experiments `experiments` picks (names, positive positions,
# all negative ones to leave experiments out, or a logical vector; NULL for
# all), at least two distinct ones.
choose_experiments <- function(experiments, all_names) {
  if (is.null(experiments)) return(seq_along(all_names))
  chosen <- experiment_positions(experiments, all_names)
  if (is.character(chosen)) {
    argument_error(sprintf(paste0(
      "`experiments` must name or number distinct experiments of `x` among %s ",
      "(or number those to leave out, all negative); %s."),
      toString(sprintf("\"%s\"", all_names)), chosen))
  }
  if (length(chosen) < 2L) {
    argument_error(sprintf("`experiments` must choose at least two experiments; it chooses %d.",
                           length(chosen)))
  }
  chosen
}

# The positions `experiments` picks, or a string saying why it picks none.
experiment_positions <- function(experiments, all_names) {
  all <- seq_along(all_names)
  if (anyNA(experiments)) return("it has a missing value")
  if (is.character(experiments)) {
    unknown <- setdiff(experiments, all_names)
    if (length(unknown)) return(sprintf("\"%s\" is not one", unknown[1L]))
    chosen <- match(experiments, all_names)
  } else if (is.logical(experiments)) {
    if (length(experiments) != length(all)) {
      return(sprintf("as a logical vector it needs %d values, not %d",
                     length(all), length(experiments)))
    }
    chosen <- all[experiments]
  } else if (is.numeric(experiments)) {
    part <- experiments[experiments != trunc(experiments)]
    if (length(part)) return(sprintf("%s is not a whole number", format(part[1L])))
    outside <- experiments[experiments == 0 | abs(experiments) > length(all)]
    if (length(outside)) {
      return(sprintf("%s is not a position from 1 to %d", format(outside[1L]), length(all)))
    }
    if (any(experiments < 0) && any(experiments > 0)) {
      return("it mixes positive and negative positions")
    }
    chosen <- all[experiments]
  } else {
    return(sprintf("it is %s", describe(experiments)))
  }
  twice <- anyDuplicated(chosen)
  if (twice) return(sprintf("it picks \"%s\" more than once", all_names[chosen[twice]]))
  chosen
}

# For add_to_rowdata() of a MultiAssayExperiment: the experiments the fit
# was made of, as the list of inputs they were, and (multiassay_put_back())
# those inputs with their U put back in place.
fitted_experiments <- function(object, x) {
  chosen <- object$source$experiments
  if (is.null(chosen)) {
    argument_error(paste0("`object` was not fitted to a MultiAssayExperiment; `x` must be the ",
                          "list of the inputs it was fitted to."))
  }
  absent <- setdiff(chosen, names(x))
  if (length(absent)) {
    argument_error(sprintf("`x` has no experiment \"%s\", which `object` was fitted to.",
                           absent[1L]))
  }
  as.list(MultiAssayExperiment::experiments(x)[chosen])
}

# How add_to_rowdata() names input i of the fitted ones, `labels`: as the
# experiment it is of the MultiAssayExperiment `whole`, else as element i.
rowdata_subject <- function(i, labels, whole = NULL) {
  if (is.null(whole)) return(input_subject(i, labels))
  input_subject(match(labels[i], names(whole)), names(whole), "experiment")
}

multiassay_put_back <- function(x, inputs) {
  exps <- MultiAssayExperiment::experiments(x)
  for (e in names(inputs)) exps[[e]] <- inputs[[e]]
  MultiAssayExperiment::experiments(x) <- exps
  x
}
