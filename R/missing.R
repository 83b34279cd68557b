# Rows with missing values. With `na = "omit"` the block engine leaves out,
# per input, the rows that hold an NA or NaN: the rows are the input's own
# features, so leaving some out changes no other input and keeps every shared
# column whole. Infinite values are errors under either policy. U_i keeps the
# input's rows, with NA in those left out.

# `na` of hogsvd() and project(): "fail" (the default) or "omit".
na_policy <- function(na) {
  check_choice(na[1L], "na", c("fail", "omit"))
}

# TRUE when every row of block `b` is kept; otherwise (only with na = "omit")
# a logical vector, FALSE for the rows with a missing value.
kept_rows <- function(b, input) {
  if (!identical(input$na, "omit")) {
    check_finite(b, input$subject)
    return(TRUE)
  }
  if (is.finite(sum(b))) return(TRUE)
  if (any(is.infinite(b))) infinite_error(input$subject)
  # Without infinite values a row sum is NA exactly where the row has an NA
  # or NaN (a sum that overflows is Inf, not NA).
  keep <- !is.na(rowSums(b))
  if (all(keep)) TRUE else keep
}

# Under na = "fail", any non-finite value is an error naming the input.
check_finite <- function(b, subject) {
  # A finite sum means every value is finite (one pass, nothing allocated);
  # only a sum that overflows needs the value-by-value look.
  if (!is.finite(sum(b)) && (anyNA(b) || any(abs(b) == Inf))) not_finite_error(subject)
}

# fill(b, rows) for the kept rows of a block, NA in the rows left out.
fill_kept <- function(fill, b, rows, keep, cols) {
  if (isTRUE(keep)) return(fill(b, rows))
  out <- matrix(NA_real_, length(rows), cols)
  if (any(keep)) out[keep, ] <- fill(b, rows[keep])
  out
}

# `x`, the kept rows of an input of `total` rows, with NA rows put back where
# rows `omitted` were left out.
rows_back <- function(x, omitted, total) {
  if (length(omitted) == 0L) return(x)
  out <- matrix(NA_real_, total, ncol(x))
  out[-omitted, ] <- x
  out
}

# After the reduction: an input left without rows cannot be decomposed, and
# without a weight one with fewer rows than columns is rank-deficient; both
# named, with the rows left out.
check_kept_rows <- function(pieces, inputs, settings) {
  for (i in seq_along(pieces)) {
    left_out <- length(pieces[[i]]$omitted)
    if (left_out == 0L) next
    input <- inputs$items[[i]]
    kept <- nrow(input$m) - left_out
    if (kept == 0L) all_missing_error(input$subject)
    if (settings$weight == 0 && kept < settings$n) {
      too_few_rows_error(input$subject, kept, left_out, settings$n)
    }
  }
  invisible(NULL)
}
