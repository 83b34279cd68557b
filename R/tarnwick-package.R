#' @keywords internal
"_PACKAGE"

#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
