# The errors of hogsvd() and project(), built in one place. Each is a
# condition of class "tarnwick_error" and a class of its own, so that callers
# (and workers' errors re-raised in this process) can tell them apart. An
# input is named by one rule, input_subject().

abort <- function(message, class = NULL) {
  stop(structure(class = c(class, "tarnwick_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# 'element 2 ("liver") of `x`', or 'element 2 of `x`' for an input the user
# did not name: the position always, the name when there is one.
input_subject <- function(i, given) {
  named <- !is.null(given) && !is.na(given[i]) && nzchar(given[i])
  if (named) sprintf("element %d (\"%s\") of `x`", i, given[i]) else sprintf("element %d of `x`", i)
}

describe <- function(obj) {
  if (is.matrix(obj)) sprintf("a %s matrix", typeof(obj))
  else sprintf("an object of class \"%s\"", class(obj)[1L])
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

not_finite_error <- function(subject) {
  abort(sprintf("%s has missing or infinite values (NA, NaN or Inf); all values must be finite.",
                subject), "tarnwick_not_finite_error")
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
  warning(structure(class = c("tarnwick_range_warning", "warning", "condition"), list(
    message = sprintf(paste0(
      "%d of the %d entries of `S` exceed the largest double (%.3g) and are infinite: the ",
      "columns of the inputs lie on scales too far apart. `v`, `values`, `sigma` and `u` are ",
      "not affected."), sum(!is.finite(S)), length(S), .Machine$double.xmax),
    call = NULL)))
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

input_rank_error <- function(subject, rank, n) {
  abort(sprintf(paste0(
    "%s has rank %d but %d columns, so its Gram matrix is singular; ",
    "use a positive `weight` (e.g. weight = 1) for rank-deficient inputs."),
    subject, rank, n), "tarnwick_rank_error")
}

stack_rank_error <- function(rank, n) {
  abort(sprintf(paste0(
    "The inputs stacked by rows have rank %d but %d columns; ",
    "a positive `weight` needs them to have full column rank together."),
    rank, n), "tarnwick_rank_error")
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
