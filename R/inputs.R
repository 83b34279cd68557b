# The inputs of hogsvd(): checked, named, and their columns lined up. Each
# input becomes a handle that the passes over the data take: the matrix it
# holds, the order in which its columns are read, and how messages name it.

# Checks `x` (a list of inputs, or a MultiAssayExperiment whose chosen
# `experiments` become the list) and returns the inputs: `items`, a named list
# of handles, and `labels`, the inputs' names in the result ("D1", "D2", ...
# for unnamed ones), and `source`, what they were taken from (the chosen
# experiments of a MultiAssayExperiment, the assay) for later calls on the
# same data. `caller` names the function in messages.
check_inputs <- function(x, assay, na = "fail", experiments = NULL, caller = "hogsvd") {
  na <- na_policy(na)
  subjects <- NULL
  source <- list(experiments = NULL, assay = assay)
  if (is_multiassay(x)) {
    mae <- multiassay_inputs(x, experiments, caller)
    x <- mae$inputs
    subjects <- mae$subjects
    source$experiments <- names(x)
  } else if (!is.null(experiments)) {
    argument_error(sprintf("`experiments` picks experiments of a MultiAssayExperiment; `x` is %s.",
                           describe(x)))
  }
  # Bioconductor users hold collections in S4Vectors' List classes.
  if (isS4(x) && methods::is(x, "List")) x <- as.list(x)
  if (!is.list(x) || is.data.frame(x) || isS4(x)) {
    not_matrix_error("`x`", x, "a list of numeric matrices",
                     "give each data set as a matrix, e.g. list(a = as.matrix(a), b = as.matrix(b))")
  }
  if (length(x) < 2L) {
    argument_error(sprintf("`x` must hold at least two matrices; it has %d.", length(x)))
  }
  check_assay(assay)
  given <- names(x)
  subjects <- subjects %||% vapply(seq_along(x), input_subject, "", given = given)
  mats <- vector("list", length(x))
  for (i in seq_along(x)) {
    m <- input_matrix(x[[i]], assay, subjects[i])
    if (is.null(m)) {
      not_matrix_error(subjects[i], x[[i]])
    }
    if (ncol(m) != ncol(mats[[1L]] %||% m)) {
      argument_error(sprintf("%s has %d columns, but %s has %d; all inputs need the same columns.",
                             subjects[i], ncol(m), sub(" of `x`$", "", subjects[1L]), ncol(mats[[1L]])))
    }
    mats[[i]] <- m
  }
  if (ncol(mats[[1L]]) == 0L) argument_error("The inputs of `x` must have at least one column.")
  labels <- input_labels(given, length(x))
  cols <- column_orders(lapply(mats, colnames))
  items <- lapply(seq_along(mats), function(i) {
    input_handle(mats[[i]], cols[[i]], subjects[i], labels[i], na)
  })
  names(items) <- labels
  list(items = items, labels = labels, colnames = colnames(mats[[1L]]), source = source)
}

# The inputs of `x` as fit `object` took them, for assess(): of a
# MultiAssayExperiment, the experiments it chose; the assay it used unless
# `assay` is given.
fitted_inputs <- function(object, x, assay = NULL) {
  source <- object$source
  check_inputs(x, assay %||% source$assay %||% 1L,
               experiments = if (is_multiassay(x)) source$experiments, caller = "assess")
}

# The inputs with each read through a centred view (input-kinds.R), its
# columns in the first input's order, and the basis of the ones vector's
# complement the views read them in, `basis`.
centre_inputs <- function(inputs) {
  basis <- centring_basis(ncol(inputs$items[[1L]]$m))
  inputs$items <- lapply(inputs$items, function(input) {
    input$m <- centred_view(input$m, input$cols)
    input$cols <- NULL
    input
  })
  inputs$basis <- basis
  inputs
}

# A handle on one input: what the passes over its rows need, with its policy
# for rows with missing values.
input_handle <- function(m, cols, subject, label = subject, na = "fail") {
  list(m = m, cols = cols, subject = subject, label = label, na = na)
}

input_labels <- function(given, N) {
  labels <- if (is.null(given)) character(N) else given
  unnamed <- is.na(labels) | !nzchar(labels)
  labels[unnamed] <- paste0("D", seq_len(N))[unnamed]
  if (anyDuplicated(labels)) {
    argument_error(sprintf("The inputs of `x` need distinct names; \"%s\" is repeated.",
                           labels[anyDuplicated(labels)]))
  }
  labels
}

# For each input, the order of its columns that lines them up with the first
# input's: by name when every input names its columns with the same set of
# distinct names, by position otherwise (data sets of different organisms often
# name their samples differently). NULL where the order is already right.
column_orders <- function(names_list) {
  first <- names_list[[1L]]
  by_name <- !is.null(first) && !anyNA(first) && !anyDuplicated(first) &&
    all(vapply(names_list, function(nm) {
      !is.null(nm) && length(nm) == length(first) && !anyDuplicated(nm) && setequal(nm, first)
    }, logical(1L)))
  lapply(names_list, function(nm) {
    if (!by_name || identical(nm, first)) NULL else match(first, nm)
  })
}
