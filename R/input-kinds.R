# The kinds of input hogsvd() and project() take. Each kind has two methods:
# input_matrix(), the matrix it holds (NULL when it holds none that is
# numeric), and read_rows(), a block of its rows as a dense double matrix.
# A new kind is one pair of methods here.

input_matrix <- function(d, assay, subject) UseMethod("input_matrix")

#' @export
input_matrix.default <- function(d, assay, subject) NULL

#' @export
input_matrix.matrix <- function(d, assay, subject) if (is.numeric(d)) d

# Sparse and dense matrices of the Matrix package.
#' @export
input_matrix.Matrix <- function(d, assay, subject) {
  if (length(dim(d)) != 2L) return(NULL)
  need_package("Matrix", "Matrix inputs")
  d
}

# On-disk and delayed matrices (HDF5Array and others).
#' @export
input_matrix.DelayedMatrix <- function(d, assay, subject) {
  need_package("DelayedArray", "DelayedArray inputs")
  type <- tryCatch(DelayedArray::type(d), error = function(e) unreadable_error(subject, e))
  if (type %in% c("double", "integer")) d
}

# The chosen assay, itself a matrix of one of the kinds above.
#' @export
input_matrix.SummarizedExperiment <- function(d, assay, subject) {
  need_package("SummarizedExperiment", "SummarizedExperiment inputs")
  have <- SummarizedExperiment::assayNames(d)
  n_assays <- length(SummarizedExperiment::assays(d))
  ok <- if (is.character(assay)) assay %in% have else assay <= n_assays
  if (!ok) {
    argument_error(sprintf(
      "%s has no assay %s; its assays are %s.", subject,
      if (is.character(assay)) sprintf("\"%s\"", assay) else assay,
      if (n_assays == 0L) "none" else if (is.null(have)) sprintf("1 to %d", n_assays)
      else toString(sprintf("\"%s\"", have))))
  }
  m <- SummarizedExperiment::assay(d, assay, withDimnames = TRUE)
  if (inherits(m, "SummarizedExperiment")) NULL else input_matrix(m, assay, subject)
}

# Rows `rows` of `m`, columns in the order `cols` (all when NULL). Only this
# block is ever made dense.
read_rows <- function(m, rows, cols = NULL) UseMethod("read_rows")

#' @export
read_rows.matrix <- function(m, rows, cols = NULL) {
  b <- m[rows, cols %||% seq_len(ncol(m)), drop = FALSE]
  if (!is.double(b)) storage.mode(b) <- "double"
  b
}

# Matrix and DelayedArray: the block is taken in the stored column order (a
# sparse or on-disk matrix reads faster so), made dense, then reordered.
#' @export
read_rows.default <- function(m, rows, cols = NULL) {
  b <- as.matrix(m[rows, , drop = FALSE])
  read_rows.matrix(b, seq_len(nrow(b)), cols)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A socket worker unserialises an S4 input without loading the package of its
# class, and without it dim() and `[` find no methods. It is loaded before
# anything else looks at the input: inherits() would attach it, and the
# packages it depends on, with their startup messages.
load_class_package <- function(m) {
  pkg <- attr(class(m), "package")
  if (isS4(m)) {
    if (!is.null(pkg)) requireNamespace(pkg, quietly = TRUE)
  } else if (inherits(m, c("tarnwick_column_view", "tarnwick_row_slice", "tarnwick_centred_view"))) {
    load_class_package(m$m)
  }
  invisible(NULL)
}

# A column view: columns `cols` of an input `m` of any kind above, in that
# order and named `colnames`, without a copy of `m` (a column subset of an
# in-memory matrix would copy it; of an on-disk one, only delay). The
# experiments of a MultiAssayExperiment are read so.
column_view <- function(m, cols, colnames) {
  structure(list(m = m, cols = cols, colnames = colnames), class = "tarnwick_column_view")
}

#' @export
dim.tarnwick_column_view <- function(x) c(nrow(x$m), length(x$cols))

#' @export
dimnames.tarnwick_column_view <- function(x) list(rownames(x$m), x$colnames)

# The view of the matrix its input holds (the chosen assay of a
# SummarizedExperiment). Of an on-disk matrix, the delayed column subset
# itself: it is then the same input as given directly, read from its file
# and with its U on disk.
#' @export
input_matrix.tarnwick_column_view <- function(d, assay, subject) {
  m <- input_matrix(d$m, assay, subject)
  if (is.null(m)) return(NULL)
  if (!methods::is(m, "DelayedArray")) return(column_view(m, d$cols, d$colnames))
  m <- m[, d$cols, drop = FALSE]
  colnames(m) <- d$colnames
  m
}

#' @export
read_rows.tarnwick_column_view <- function(m, rows, cols = NULL) {
  read_rows(m$m, rows, m$cols[cols %||% seq_along(m$cols)])
}

# A row slice: rows range[1] to range[2] of an in-memory input `m` (a base
# or Matrix matrix, or a column view of one), numbered as in the whole of
# it. Any other kind is left as it is: an on-disk input travels as its file.
row_slice <- function(m, range) {
  if (inherits(m, c("tarnwick_column_view", "tarnwick_centred_view"))) {
    m$m <- row_slice(m$m, range)
    return(m)
  }
  if (!is.matrix(m) && !methods::is(m, "Matrix")) return(m)
  structure(list(m = m[range[1L]:range[2L], , drop = FALSE], first = range[1L], rows = nrow(m)),
            class = "tarnwick_row_slice")
}

#' @export
dim.tarnwick_row_slice <- function(x) c(x$rows, ncol(x$m))

#' @export
read_rows.tarnwick_row_slice <- function(m, rows, cols = NULL) {
  read_rows(m$m, rows - (m$first - 1L), cols)
}

# A centred view: input `m` (of any kind above, its columns read in the order
# `cols`) in the coordinates of centring_basis(), an orthonormal basis Q of
# the complement of the ones vector. X Q holds exactly what is left of the
# rows of X once each is centred, X (I - 11'/n) = X Q Q', with one column
# fewer, so the rank the centring takes away is never asked of the data. No
# centred copy is made: an on-disk input stays on disk.
centred_view <- function(m, cols) {
  structure(list(m = m, cols = cols), class = "tarnwick_centred_view")
}

#' @export
dim.tarnwick_centred_view <- function(x) c(nrow(x$m), ncol(x$m) - 1L)

#' @export
dimnames.tarnwick_centred_view <- function(x) list(rownames(x$m), NULL)

# Columns `cols` of X Q from a running sum of each row's entries, in O(n)
# per row rather than a product's O(n^2): one column at a time, with no
# temporary the size of the block. Measured on blocks of 2621 x 200
# (reference BLAS), 17 ms with the means taken out against 80 ms for the
# product and 74 ms for the QR the reduction then takes. A row with an
# infinite value stays infinite (Inf - Inf would be NaN and pass for
# missing), one with a missing value NA.
#' @export
read_rows.tarnwick_centred_view <- function(m, rows, cols = NULL) {
  b <- read_rows(m$m, rows, m$cols)
  bad <- if (!is.finite(sum(b))) list(na = rowSums(is.na(b)) > 0, inf = rowSums(is.infinite(b)) > 0)
  # Q'1 = 0, so the rows' means change nothing but the rounding: without
  # them the sums carry it at the size of what is left, not of the means.
  b <- b - rowMeans(b)
  n <- ncol(b)
  out <- matrix(0, nrow(b), n - 1L)
  running <- b[, 1L]
  for (k in seq_len(n - 1L)) {
    following <- b[, k + 1L]
    out[, k] <- (running - k * following) / sqrt(k * (k + 1))
    running <- running + following
  }
  if (!is.null(cols)) out <- out[, cols, drop = FALSE]
  if (!is.null(bad)) {
    out[bad$na, ] <- NA_real_
    out[bad$inf, ] <- Inf
  }
  out
}

# The orthonormal Helmert basis of the complement of the ones vector in n
# dimensions: column k is (1, ..., 1, -k, 0, ..., 0) / sqrt(k (k + 1)), as
# centred views read their rows.
centring_basis <- function(n) {
  k <- seq_len(n - 1L)
  Q <- matrix(0, n, n - 1L)
  Q[row(Q) <= col(Q)] <- rep(1 / sqrt(k * (k + 1)), k)
  Q[cbind(k + 1L, k)] <- -k / sqrt(k * (k + 1))
  Q
}
