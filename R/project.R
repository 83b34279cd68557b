#' Place data in the shared basis of a higher-order GSVD
#'
#' Writes a data set with the same columns as the decomposed inputs as
#' \eqn{X = U \Sigma V^T}{X = U Sigma V'} in the basis \eqn{V}{V} of `object`:
#' \eqn{U \Sigma = X V^{-T}}{U Sigma = X V'^-1}, \eqn{\sigma_k}{sigma_k} the
#' length of column \eqn{k}{k} of \eqn{X V^{-T}}{X V'^-1} and \eqn{U}{U} its
#' columns scaled to unit length. For one of the decomposed inputs this gives
#' its own \eqn{U_i}{U_i} and \eqn{\sigma_{i,k}}{sigma[i,k]} (up to rounding),
#' so a fit made with `u = FALSE` can give them later, one input at a time; for
#' a new data set on the same columns (the same samples or conditions; its rows
#' are its own features, such as another organism's genes), it places its rows
#' in the shared basis. `newdata` is read a block of rows at a time. A fit with `scale` other than `"none"`
#' scales `newdata` by the same rule (its own Frobenius norm, or the square root
#' of its rows) first, which for a decomposed input is the factor it had in the
#' fit.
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
#'   the \eqn{\sigma_k}{sigma_k}, and `omitted`, the number of rows left out
#'   for missing values.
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
  if (!inherits(object, "hogsvd")) argument_error("`object` must be a \"hogsvd\" result.")
  check_assay(assay)
  na <- na_policy(na)
  check_block_rows(block_rows)
  m <- input_matrix(newdata, assay, "`newdata`")
  if (is.null(m)) {
    not_matrix_error("`newdata`", newdata)
  }
  n <- ncol(object$v)
  if (ncol(m) != n) {
    argument_error(sprintf("`newdata` has %d columns, but the decomposed inputs have %d.", ncol(m), n))
  }
  cols <- column_orders(list(rownames(object$v), colnames(m)))[[2L]]
  check_bpparam(BPPARAM)
  dir <- u_directory(u_dir, u_on_disk(m))
  handle <- input_handle(m, cols, "`newdata`", "newdata", na = na)
  comp <- colnames(object$v)
  # Blocks whose own columns lie on scales far from the stack's go through V.
  basis <- list(v = object$v, scale = rep(1, n), always = FALSE)
  B <- project_rows(handle, object$projection, comp, block_size(block_rows, n), BPPARAM, dir, basis)
  # The rows left out are the NA rows of u (the others are finite).
  missing <- is.na(as.vector(B$u[, 1L]))
  if (length(missing) && all(missing)) all_missing_error("`newdata`")
  kept <- if (any(missing)) B$u[!missing, , drop = FALSE] else B$u
  scale <- projection_scale(object$scaling %||% "none", kept, object$v, nrow(kept))
  sigma <- col_norms(B$norms) / scale
  # Scaled as it is read: a U on disk is not written twice.
  by <- ifelse(sigma > 0, sigma, 1) * scale
  u <- if (is.matrix(B$u)) B$u / rep(by, each = nrow(B$u)) else t(t(B$u) / by)
  names(sigma) <- comp
  structure(list(u = u, sigma = sigma, omitted = sum(missing)), class = "hogsvd_projection")
}

# (newdata F^-1) C by ranges of rows, where BPPARAM says, as the U pass of
# hogsvd(); with `dir`, written to files there. Returns the rows bound
# together, `u`, and the lengths of the columns of each range, `norms`.
project_rows <- function(handle, projection, comp, size, BPPARAM, dir, basis) {
  workers <- start_workers(list(BPPARAM = BPPARAM, progress = FALSE))
  on.exit(stop_workers(workers))
  jobs <- range_jobs(list(handle), range_plan(nrow(handle$m), ncol(handle$m), size),
                     worker_count(workers))
  jobs <- lapply(jobs, function(job) {
    u_pass_job(job, projection$factor, projection$coef, comp,
               path = if (!is.null(dir)) u_file(dir, "projection"), basis = basis)
  })
  paths <- unlist(lapply(jobs, `[[`, "path"))
  done <- FALSE
  on.exit(if (!done) unlink(paths), add = TRUE)
  parts <- run_jobs(workers, jobs, u_pass, size = size, what = "projecting")
  norms <- do.call(rbind, lapply(parts, part_norms))
  u <- bind_u_parts(parts, list(rownames(handle$m), comp))
  done <- TRUE
  list(u = u, norms = norms)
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
  invisible(x)
}
