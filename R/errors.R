# The errors of hogsvd() and project(), built in one place. Each is a
# condition of class "tarnwick_error" and a class of its own, so that callers
# (and workers' errors re-raised in this process) can tell them apart. An
# input is named by one rule, input_subject().

abort <- function(message, class = NULL) {
  condition <- structure(class = c(class, "tarnwick_error", "error", "condition"),
                         list(message = message, call = NULL))
  stop(condition)
}

# 'element 2 ("liver") of `x`', or 'element 2 of `x`' for an input the user
# did not name: the position always, the name when there is one. The
# experiments of a MultiAssayExperiment are 'experiment 2 ("rna") of `x`'.
input_subject <- function(i, given, what = "element") {
  named <- !is.null(given) && !is.na(given[i]) && nzchar(given[i])
  if (named) sprintf("%s %d (\"%s\") of `x`", what, i, given[i]) else sprintf("%s %d of `x`", what, i)
}

describe <- function(obj) {
  if (inherits(obj, "tarnwick_column_view")) return(describe(obj$m))
  if (is.matrix(obj)) sprintf("a %s matrix", typeof(obj))
  else sprintf("an object of class \"%s\"", class(obj)[1L])
}

# An input that is not a numeric matrix. A data frame is told how to become
# one (`advice`).
not_matrix_error <- function(subject, obj, what = "a numeric matrix",
                             advice = "make it one with as.matrix()") {
  how <- if (is.data.frame(obj)) sprintf(": %s.%s", advice, text_columns(obj)) else "."
  argument_error(sprintf("%s must be %s, not %s%s", subject, what, describe(obj), how))
}

# The columns of data frame `df` that would make as.matrix() of it a
# character matrix, and what to do with them.
text_columns <- function(df) {
  text <- names(df)[!vapply(df, is.numeric, logical(1L))]
  if (length(text) == 0L) return("")
  shown <- toString(c(sprintf("\"%s\"", utils::head(text, 5L)),
                      if (length(text) > 5L) sprintf("and %d more", length(text) - 5L)))
  sprintf(paste0(" Leave out its non-numeric columns %s first (or make one of them the row ",
                 "names): as.matrix() would give a character matrix."), shown)
}

# Loads an optional package or says which one to install.
need_package <- function(pkg, why) {
  if (requireNamespace(pkg, quietly = TRUE)) return(invisible(TRUE))
  cran <- c("Matrix", "RhpcBLASctl", "geigen", "batchtools")
  how <- sprintf(if (pkg %in% cran) "install.packages(\"%s\")" else "BiocManager::install(\"%s\")", pkg)
  abort(sprintf("Package \"%s\" is needed for %s; install it with %s.", pkg, why, how),
        "tarnwick_missing_package")
}

argument_error <- function(message) abort(message, "tarnwick_argument_error")

# assess() of other data than the fit's: other rows without missing values.
kept_rows_error <- function(subject, kept, fit_kept) {
  argument_error(sprintf(paste0(
    "%s has %d rows without missing values, but the fit kept %d: `x` must be the ",
    "data `object` was fitted to."), subject, kept, fit_kept))
}

not_finite_error <- function(subject) {
  abort(sprintf(paste0("%s has missing or infinite values (NA, NaN or Inf); all values must be ",
                       "finite (`na = \"omit\"` leaves out rows with missing values)."),
                subject), "tarnwick_not_finite_error")
}

# Under na = "omit" only NA and NaN leave a row out.
infinite_error <- function(subject) {
  abort(sprintf(paste0(
    "%s has infinite values (Inf); `na = \"omit\"` leaves out rows with missing values ",
    "(NA, NaN) only, and all other values must be finite."), subject), "tarnwick_not_finite_error")
}

all_missing_error <- function(subject) {
  abort(sprintf(paste0(
    "%s has a missing value in every row, so `na = \"omit\"` leaves none of its rows; ",
    "impute its missing values or leave it out."), subject), "tarnwick_missing_error")
}

too_few_rows_error <- function(subject, kept, left_out, n) {
  abort(sprintf(paste0(
    "%s keeps %d rows once the %d with missing values are left out, fewer than its %d ",
    "columns, so its Gram matrix is singular; use a positive `weight` (e.g. weight = 1) ",
    "or impute its missing values."), subject, kept, left_out, n), "tarnwick_missing_error")
}

# The chosen experiments of a MultiAssayExperiment share too few primaries.
too_few_shared_error <- function(shared, labels) {
  abort(sprintf(paste0(
    "The experiments %s of `x` share %d primary sample%s; a decomposition on shared ",
    "columns needs at least %d."), toString(sprintf("\"%s\"", labels)), shared,
    if (shared == 1L) "" else "s", min_shared_columns), "tarnwick_multiassay_error")
}

# One input column per primary: replicates have no place in a shared basis.
replicate_error <- function(subject, primary) {
  abort(sprintf(paste0(
    "%s has more than one column for primary sample \"%s\"; keep one column per primary ",
    "(e.g. with MultiAssayExperiment::mergeReplicates())."), subject, primary),
    "tarnwick_multiassay_error")
}

# The lengths of the columns, and so sigma, would be beyond the largest double.
too_large_error <- function(subject) {
  abort(sprintf("%s is too large: the lengths of its columns exceed the largest double (%.3g); rescale it.",
                subject, .Machine$double.xmax), "tarnwick_range_error")
}

# S = F'T F^-T has entries beyond the range of doubles where the columns of
# the data lie on scales too far apart; the decomposition itself does not
# need them.
s_range_warning <- function(S) {
  message <- sprintf(paste0(
    "%d of the %d entries of `S` exceed the largest double (%.3g) and are infinite: the ",
    "columns of the inputs lie on scales too far apart. `v`, `values`, `sigma` and `u` are ",
    "not affected."), sum(!is.finite(S)), length(S), .Machine$double.xmax)
  condition <- structure(class = c("tarnwick_range_warning", "warning", "condition"),
                         list(message = message, call = NULL))
  warning(condition)
}

# Magnitudes that doubles cannot hold side by side.
too_small_error <- function(subject, factor) {
  abort(sprintf(paste0(
    "%s is too small next to the other inputs: their magnitudes differ by a factor of ",
    "about 1e%d, beyond what double precision holds side by side; rescale the inputs."),
    subject, factor), "tarnwick_range_error")
}

# Without a weight, a Gram matrix whose inverse is beyond the range of doubles.
not_invertible_error <- function(subject, largest) {
  abort(sprintf(paste0(
    "%s is too small next to the other inputs: its part of the stacked data ",
    "(largest %.3g) cannot be inverted in double precision; rescale the inputs ",
    "or use a positive `weight`."), subject, largest), "tarnwick_range_error")
}

# Often an input with more columns than rows, given with its samples as
# rows: the columns must be the samples all inputs share.
input_rank_error <- function(subject, rank, n) {
  abort(sprintf(paste0(
    "%s has rank %d but %d columns, so its Gram matrix is singular. If its rows are the ",
    "samples, transpose the inputs with t(): columns are the samples all inputs share. ",
    "Otherwise use a positive `weight` (e.g. weight = 1): it admits inputs of lower rank ",
    "(their sigma is 0 along the directions they lack), but not columns that are linear ",
    "combinations of the others in every input."),
    subject, rank, n), "tarnwick_rank_error")
}

# No weight helps here: some columns are combinations of the others in every
# input, so the shared basis of n columns does not exist.
stack_rank_error <- function(rank, n) {
  if (rank == 0L) {
    abort("The inputs stacked by rows have no rows or only zeros: there is nothing to decompose.",
          "tarnwick_rank_error")
  }
  abort(sprintf(paste0(
    "The inputs stacked by rows have rank %d but %d columns, %d short: some columns are linear ",
    "combinations of the others in every input, and no `weight` makes up for that. Leave ",
    "out such columns, keeping %d (all-zero columns, copies, sums or averages of others, all ",
    "but one constant column; data centred across each row lose one rank, so leave out one ",
    "column), or add inputs whose rows make the columns independent."),
    rank, n, n - rank, rank), "tarnwick_rank_error")
}

# A block W_i without full rank for an input of full rank: along some
# directions its share of the stacked data is below the square of the rank
# tolerance, where its Gram matrix's inverse is lost.
deficient_block_error <- function(subject, missing, n) {
  abort(sprintf(paste0(
    "%s has full rank, but along %d of the %d directions it carries less than %.0e of ",
    "the stacked data's share, so its Gram matrix is singular next to the others'; use a ",
    "positive `weight` (e.g. weight = 1) or rescale its columns."),
    subject, missing, n, rank_tol^2), "tarnwick_rank_error")
}

# The classic route's failure, with the native console line or what went wrong.
gram_error <- function(failure) {
  abort(sprintf(paste0(
    "`method = \"gram\"` failed: %s. The Gram matrices D_i'D_i of the inputs ",
    "square their condition numbers; `method = \"orthogonal\"` does not form them."),
    failure), "tarnwick_gram_error")
}

# The classic route's warnings: imaginary parts beyond rounding, and
# eigenvalues outside the range they have in exact arithmetic.
imaginary_warning <- function(im, largest) {
  message <- sprintf(paste0(
    "S has eigenvalues with non-negligible imaginary parts (largest %.3g, ",
    "largest |eigenvalue| %.3g); only the real parts are kept, so the ",
    "result may be inaccurate. The inputs may be nearly rank-deficient."),
    im, largest)
  warning(message, call. = FALSE)
}

gram_range_warning <- function(lowest, highest, lambda_max) {
  message <- sprintf(paste0(
    "The eigenvalues of S range from %.3g to %.3g, outside [1, %.3g] where they lie in exact ",
    "arithmetic: `method = \"gram\"` lost accuracy to the squared condition numbers of the ",
    "inputs; `method = \"orthogonal\"` does not square them."),
    lowest, highest, lambda_max)
  warning(message, call. = FALSE)
}

# assess() of a classic-route fit whose shares its own data do not give
# (`off` from them): the route squares the inputs' condition numbers.
lost_accuracy_error <- function(off) {
  abort(sprintf(paste0(
    "`object` is not accurate enough to assess: its data give shares %.2g from its own, as ",
    "`method = \"gram\"` loses accuracy to the squared condition numbers of the inputs; refit ",
    "with `method = \"orthogonal\"`."), off), "tarnwick_accuracy_error")
}

# A task that failed other than by one of our errors: a file that cannot be
# read or written, a worker's own failure. The pass is named as its progress
# names it ("computing U of" a range: "computing U").
task_error <- function(subject, e, what) {
  abort(sprintf("%s could not be processed (%s): %s", subject, sub(" of$", "", what), conditionMessage(e)),
        "tarnwick_task_error")
}

# An on-disk input whose file cannot be read (gone or moved since it was
# written), found when its type is looked up; S4 dispatch wraps the reason in
# words of its own, left out here.
unreadable_error <- function(subject, e) {
  reason <- sub("^error in evaluating the argument .* in selecting a method for function '[^']*': ", "",
                trimws(conditionMessage(e)))
  abort(sprintf("%s could not be processed: its file cannot be read (%s).", subject, reason),
        "tarnwick_task_error")
}
