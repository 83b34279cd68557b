# Argument checks shared by hogsvd() and project(): each message names the
# argument.

check_settings <- function(tol, weight, method, u, block_rows, BPPARAM, progress) {
  check_scalar(tol, "tol", lower = 0, upper = 0.5, upper_open = TRUE)
  check_scalar(weight, "weight", lower = 0)
  if (!is.character(method) || length(method) < 1L || !method[1L] %in% c("orthogonal", "gram")) {
    stop("`method` must be \"orthogonal\" or \"gram\".", call. = FALSE)
  }
  check_flag(u, "u")
  check_flag(progress, "progress")
  check_block_rows(block_rows)
  check_bpparam(BPPARAM)
  list(tol = tol, weight = weight, method = method[1L], u = u, BPPARAM = BPPARAM,
       progress = progress)
}

check_scalar <- function(value, name, lower, upper = Inf, upper_open = FALSE) {
  ok <- is.numeric(value) && is.null(dim(value)) && length(value) == 1L && is.finite(value) &&
    value >= lower && (if (upper_open) value < upper else value <= upper)
  if (!ok) {
    range <- if (is.finite(upper)) {
      sprintf("in [%g, %g%s", lower, upper, if (upper_open) ")" else "]")
    } else {
      sprintf("at least %g", lower)
    }
    stop(sprintf("`%s` must be a single finite number %s.", name, range), call. = FALSE)
  }
  invisible(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", name), call. = FALSE)
  }
}

check_block_rows <- function(block_rows) {
  if (is.null(block_rows)) return(invisible(NULL))
  ok <- is.numeric(block_rows) && length(block_rows) == 1L && is.finite(block_rows) &&
    block_rows >= 1 && block_rows <= .Machine$integer.max && block_rows == trunc(block_rows)
  if (!ok) stop("`block_rows` must be NULL or a single whole number of rows, at least 1.", call. = FALSE)
}
