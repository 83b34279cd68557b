# The inputs of hogsvd(): what kinds are accepted, their labels, how their
# columns line up, and how their rows are read a block at a time.

# "element 2 ("liver")" or "element 2" for unnamed inputs.
input_label <- function(i, labels, named = !is.null(labels) && !is.na(labels[i]) && nzchar(labels[i])) {
  if (named) sprintf("element %d (\"%s\")", i, labels[i]) else sprintf("element %d", i)
}

describe <- function(obj) {
  if (is.matrix(obj)) sprintf("a %s matrix", typeof(obj))
  else sprintf("an object of class \"%s\"", class(obj)[1L])
}

# Loads an optional package or says which one to install.
need_package <- function(pkg, why) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    how <- if (pkg %in% c("Matrix", "RhpcBLASctl", "geigen")) {
      sprintf("install.packages(\"%s\")", pkg)
    } else {
      sprintf("BiocManager::install(\"%s\")", pkg)
    }
    stop(sprintf("Package \"%s\" is needed for %s; install it with %s.", pkg, why, how),
         call. = FALSE)
  }
}

# The matrix an input holds: itself, or the chosen assay of a
# SummarizedExperiment. NULL for anything that is not a matrix of a known kind.
input_matrix <- function(d, assay, what) {
  if (inherits(d, "SummarizedExperiment")) {
    need_package("SummarizedExperiment", "SummarizedExperiment inputs")
    have <- SummarizedExperiment::assayNames(d)
    n_assays <- length(SummarizedExperiment::assays(d))
    ok <- if (is.character(assay)) assay %in% have else assay <= n_assays
    if (!ok) {
      stop(sprintf("%s has no assay %s; its assays are %s.", what,
                   if (is.character(assay)) sprintf("\"%s\"", assay) else assay,
                   if (n_assays == 0L) "none" else if (is.null(have)) sprintf("1 to %d", n_assays)
                   else paste(sprintf("\"%s\"", have), collapse = ", ")),
           call. = FALSE)
    }
    m <- SummarizedExperiment::assay(d, assay, withDimnames = TRUE)
    return(if (is.null(input_kind(m))) NULL else m)
  }
  if (is.null(input_kind(d))) NULL else d
}

# "matrix", "Matrix" or "DelayedArray"; NULL when not accepted.
input_kind <- function(d) {
  if (is.matrix(d) && is.numeric(d)) return("matrix")
  if (isS4(d) && inherits(d, "Matrix") && length(dim(d)) == 2L) return("Matrix")
  if (isS4(d) && inherits(d, "DelayedMatrix")) {
    # typeof() of any S4 object is "S4"; the element type is DelayedArray's type().
    need_package("DelayedArray", "DelayedArray inputs")
    if (DelayedArray::type(d) %in% c("double", "integer")) return("DelayedArray")
  }
  NULL
}

# Checks `x` and returns the inputs: a named list of matrices of any accepted
# kind, and for each the order in which its columns are read.
check_inputs <- function(x, assay) {
  if (!is.list(x) || is.data.frame(x) || isS4(x)) {
    stop(sprintf("`x` must be a list of numeric matrices, not %s.", describe(x)), call. = FALSE)
  }
  if (length(x) < 2L) {
    stop(sprintf("`x` must hold at least two matrices; it has %d.", length(x)), call. = FALSE)
  }
  check_assay(assay)
  given <- names(x)
  mats <- vector("list", length(x))
  for (i in seq_along(x)) {
    label <- input_label(i, given)
    m <- input_matrix(x[[i]], assay, paste(label, "of `x`"))
    if (is.null(m)) {
      stop(sprintf("%s of `x` must be a numeric matrix, not %s.", label, describe(x[[i]])),
           call. = FALSE)
    }
    if (input_kind(m) == "DelayedArray") need_package("DelayedArray", "DelayedArray inputs")
    if (input_kind(m) == "Matrix") need_package("Matrix", "Matrix inputs")
    if (ncol(m) != ncol(mats[[1L]] %||% m)) {
      stop(sprintf("%s of `x` has %d columns, but %s has %d; all inputs need the same columns.",
                   label, ncol(m), input_label(1, given), ncol(mats[[1L]])), call. = FALSE)
    }
    mats[[i]] <- m
  }
  if (ncol(mats[[1L]]) == 0L) {
    stop("The inputs of `x` must have at least one column.", call. = FALSE)
  }
  labels <- if (is.null(given)) character(length(x)) else given
  unnamed <- is.na(labels) | !nzchar(labels)
  labels[unnamed] <- paste0("D", seq_along(x))[unnamed]
  if (anyDuplicated(labels)) {
    stop(sprintf("The inputs of `x` need distinct names; \"%s\" is repeated.",
                 labels[anyDuplicated(labels)]), call. = FALSE)
  }
  names(mats) <- labels
  list(mats = mats, cols = column_orders(lapply(mats, colnames)), labels = labels, given = given)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

check_assay <- function(assay) {
  ok <- length(assay) == 1L && !is.na(assay) &&
    ((is.character(assay) && nzchar(assay)) ||
       (is.numeric(assay) && assay >= 1 && assay == trunc(assay)))
  if (!ok) {
    stop("`assay` must be a single assay name or a positive whole number.", call. = FALSE)
  }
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

# A socket worker unserialises an S4 input without loading the package of its
# class, and without it dim() and `[` find no methods.
load_class_package <- function(m) {
  pkg <- attr(class(m), "package")
  if (isS4(m) && !is.null(pkg)) requireNamespace(pkg, quietly = TRUE)
  invisible(NULL)
}

# Rows `rows` of input `m`, columns in the order `cols`, as a dense double
# matrix. Only this block is ever made dense.
read_rows <- function(m, rows, cols = NULL) {
  b <- m[rows, , drop = FALSE]
  if (!is.matrix(b)) b <- as.matrix(b)
  if (!is.double(b)) storage.mode(b) <- "double"
  if (!is.null(cols)) b <- b[, cols, drop = FALSE]
  b
}

# Row ranges of `rows` rows in blocks of at most `size`.
row_blocks <- function(rows, size) {
  if (rows == 0L) return(list())
  starts <- seq.int(1L, rows, by = size)
  lapply(starts, function(s) s:min(rows, s + size - 1L))
}

# Rows per block: `block_rows` if given, else as many as fit in the memory
# budget of option tarnwick.block_mb (64 MB by default), at least n.
block_size <- function(block_rows, n) {
  if (!is.null(block_rows)) return(as.integer(block_rows))
  mb <- getOption("tarnwick.block_mb", 64)
  max(as.integer(n), as.integer(min(.Machine$integer.max, mb * 2^20 / (8 * n))))
}
