#' Place data in the shared basis of a higher-order GSVD
#'
#' Writes a data set with the same columns as the decomposed inputs as
#' \eqn{X = U \Sigma V^T}{X = U Sigma V'} in the basis \eqn{V}{V} of `object`:
#' \eqn{U \Sigma = X V^{-T}}{U Sigma = X V'^-1}, \eqn{\sigma_k}{sigma_k} the
#' length of column \eqn{k}{k} of \eqn{X V^{-T}}{X V'^-1} and \eqn{U}{U} its
#' columns scaled to unit length (`NA` where \eqn{\sigma_k}{sigma_k} is at
#' rounding level, see `u_defined`). For one of the decomposed inputs this gives
#' its own \eqn{U_i}{U_i} and \eqn{\sigma_{i,k}}{sigma[i,k]} (up to rounding),
#' so a fit made with `u = FALSE` can give them later, one input at a time; for
#' a new data set on the same columns (the same samples or conditions; its rows
#' are its own features, such as another organism's genes), it places its rows
#' in the shared basis. `newdata` is read a block of rows at a time. A fit with `scale` other than `"none"`
#' scales `newdata` by the same rule (its own Frobenius norm, or the square root
#' of its rows) first, which for a decomposed input is the factor it had in the
#' fit. A fit with `center = TRUE` centres each row of `newdata` across the
#' columns first, as it did its inputs.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()].
#' @param newdata A numeric matrix, a matrix of the 'Matrix' package, a
#'   'DelayedArray' matrix or a 'SummarizedExperiment', with the columns of
#'   the decomposed inputs: matched by name when both name them with the
#'   same set of names, by position otherwise.
#' @param assay For a SummarizedExperiment, the assay to use.
#' @param na `"fail"` (the default) to refuse missing values, or `"omit"` to
#'   leave out the rows that have one: their rows of `u` are `NA`, and
#'   `sigma` comes from the other rows. See "Missing values" in [hogsvd()].
#' @param block_rows Rows per block, or `NULL` for the memory budget of
#'   option `tarnwick.block_mb`.
#' @param BPPARAM `NULL` to work in this process, or a BiocParallel back end
#'   whose workers take groups of ranges of the rows of `newdata`, as in
#'   [hogsvd()].
#' @param u_dir Where `u` of an on-disk `newdata` is written, as in
#'   [hogsvd()].
#'
#' @return An object of class `"hogsvd_projection"`: a list with `u`, the
#'   rows of `newdata` by the components (for a 'DelayedArray' `newdata`, a
#'   'DelayedArray' over HDF5 files, see `u_dir`), `sigma`, a named vector of
#'   the \eqn{\sigma_k}{sigma_k}, `u_defined`, a named logical vector, `FALSE`
#'   where `newdata` carries nothing of the component (\eqn{\sigma_k}{sigma_k}
#'   at most \eqn{10^{-12}}{1e-12} times the smaller of the fit's largest
#'   \eqn{\sigma}{sigma} and \eqn{2^{10}}{2^10} times its own largest, as
#'   `u_defined` of [hogsvd()]) and that column of `u` is `NA`, and `omitted`,
#'   the number of rows left out for missing values.
#' @export
#' @examples
#' set.seed(4)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D, u = FALSE)
#' p <- project(fit, D$a)
#' all.equal(p$sigma, fit$sigma["a", ])
#' # A new data set on the same columns
#' project(fit, matrix(rnorm(30), 10, 3))$sigma
project <- function(object, newdata, assay = 1L, na = c("fail", "omit"), block_rows = NULL,
                    BPPARAM = NULL, u_dir = NULL) {
  check_fit(object)
  check_assay(assay)
  na <- na_policy(na)
  check_count(block_rows, "block_rows", 1, null = TRUE)
  m <- input_matrix(newdata, assay, "`newdata`")
  if (is.null(m)) {
    not_matrix_error("`newdata`", newdata)
  }
  n <- nrow(object$v)
  if (ncol(m) != n) {
    argument_error(sprintf("`newdata` has %d columns, but the decomposed inputs have %d.", ncol(m), n))
  }
  cols <- column_orders(list(rownames(object$v), colnames(m)))[[2L]]
  check_bpparam(BPPARAM)
  dir <- u_directory(u_dir, u_on_disk(m), "`newdata`")
  # A fit of centred rows: newdata centred the same way, v in the coordinates it is read in.
  v <- object$v
  if (isTRUE(object$center)) {
    Q <- centring_basis(n)
    m <- centred_view(m, cols)
    cols <- NULL
    v <- crossprod(Q, v)
  }
  handle <- input_handle(m, cols, "`newdata`", "newdata", na = na)
  comp <- colnames(object$v)
  # Blocks whose own columns lie on scales far from the stack's go through V.
  basis <- list(v = v, scale = rep(1, ncol(v)), always = FALSE)
  size <- block_size(block_rows, ncol(v))
  B <- project_rows(handle, object$projection, comp, size, BPPARAM, dir, basis)
  # Past the pass, a failure still removes its files of U.
  done <- FALSE
  on.exit(if (!done) unlink(B$paths))
  # The rows left out are the NA rows of u (the others are finite).
  missing <- is.na(as.vector(B$u[, 1L]))
  if (length(missing) && all(missing)) all_missing_error("`newdata`")
  scale <- projection_scale(object$scaling %||% "none", B$u, v, sum(!missing), size)
  sigma <- col_norms(B$norms) / scale
  # Scaled as it is read: a U on disk is not written twice.
  by <- ifelse(sigma > 0, sigma, 1) * scale
  u <- if (is.matrix(B$u)) B$u / rep(by, each = nrow(B$u)) else t(t(B$u) / by)
  names(sigma) <- comp
  defined <- u_defined_of(sigma, max(object$sigma))
  done <- TRUE
  new_projection(na_columns(u, defined), sigma, defined, sum(missing))
}

# (newdata F^-1) C by ranges of rows, where BPPARAM says, in the U pass of
# hogsvd(); with `dir`, written to files there. Returns the rows bound
# together, `u`, the lengths of the columns of each range, `norms`, and the
# files written, `paths`.
project_rows <- function(handle, projection, comp, size, BPPARAM, dir, basis) {
  workers <- start_workers(list(BPPARAM = BPPARAM, progress = FALSE))
  on.exit(stop_workers(workers))
  job_of <- function(job) {
    u_pass_job(job, projection$factor, projection$coef, comp,
               path = if (!is.null(dir)) u_file(dir, "projection"), basis = basis)
  }
  pass <- u_passes(list(handle), range_plan(nrow(handle$m), ncol(handle$m), size), workers, job_of,
                   size, "projecting", comp, norms = TRUE)
  c(pass$items[[1L]], list(paths = pass$paths))
}

# The projection of one data set: every field at once.
new_projection <- function(u, sigma, u_defined, omitted) {
  validate_projection(structure(list(u = u, sigma = sigma, u_defined = u_defined, omitted = omitted),
                                class = "hogsvd_projection"))
}

validate_projection <- function(x) {
  k <- length(x$sigma)
  ok <- length(dim(x$u)) == 2L && ncol(x$u) == k && is.double(x$sigma) && !is.null(names(x$sigma)) &&
    is.logical(x$u_defined) && identical(names(x$u_defined), names(x$sigma)) &&
    identical(colnames(x$u), names(x$sigma)) && is.integer(x$omitted) && length(x$omitted) == 1L
  check_internal(x, ok, "\"hogsvd_projection\" result")
}

#' @rdname project
#' @param x A `"hogsvd_projection"` from `project()`.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @export
print.hogsvd_projection <- function(x, digits = 4L, ...) {
  cat(sprintf("Projection of %d rows%s on the %d components of a higher-order GSVD\n",
              nrow(x$u), if (isTRUE(x$omitted > 0)) sprintf(" (%d left out: missing values)", x$omitted)
              else "", length(x$sigma)))
  shown <- utils::head(x$sigma, 10L)
  cat(paste(c("sigma:", format(signif(shown, digits)),
              if (length(x$sigma) > length(shown)) sprintf("... (%d in all)", length(x$sigma))),
            collapse = " "), "\n", sep = "")
  if (!all(x$u_defined)) {
    cat("Components it carries nothing of (its U column NA): ", index_list(which(!x$u_defined)), "\n",
        sep = "")
  }
  invisible(x)
}
