# The "hogsvd_assessment" object: every field built at once by
# new_assessment() and checked by validate_assessment(), so that its methods
# can rely on the shapes (nothing adds a field afterwards).

assessment_matrices <- c("share", "share_lower", "share_upper", "share_lower_adj", "share_upper_adj",
                         "explained", "explained_lower", "explained_upper", "along", "noise_p",
                         "noise_p_adjusted", "present", "carries")

assessment_fields <- c("table", assessment_matrices, "v", "replicates", "B", "null", "noise", "level",
                       "seed", "scaling", "weight", "rows", "failed")

assessment_classes <- c("common", "specific", "noise", "undetermined")

new_assessment <- function(...) {
  fields <- list(...)
  ok <- setequal(names(fields), assessment_fields) && length(fields) == length(assessment_fields)
  check_internal(fields, ok, "\"hogsvd_assessment\" result")
  validate_assessment(structure(fields[assessment_fields], class = "hogsvd_assessment"))
}

# The shapes every method relies on: one table row per component, the
# matrices inputs x components with the table's names, the classes known.
validate_assessment <- function(x) {
  tab <- x$table
  N <- length(x$rows)
  same_shape <- function(m) {
    identical(dim(m), c(N, nrow(tab))) && identical(dimnames(m), list(names(x$rows), tab$component))
  }
  ok <- identical(names(x), assessment_fields) && is.data.frame(tab) &&
    identical(rownames(tab), tab$component) && all(tab$class %in% assessment_classes) &&
    all(vapply(x[assessment_matrices], same_shape, logical(1L))) &&
    all(vapply(x[c("present", "carries")], is.logical, NA)) && is.matrix(x$v) && ncol(x$v) == nrow(tab) &&
    identical(dim(x$replicates$values), c(nrow(tab), dim(x$replicates$share)[3L])) &&
    all(c(x$B, x$null, x$noise, x$B) >= x$failed) && is.integer(x$rows)
  check_internal(x, ok, "\"hogsvd_assessment\" result")
}
