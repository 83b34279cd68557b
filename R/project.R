#' Place data in the shared basis of a higher-order GSVD
#'
#' Writes a data set with the same columns as the decomposed inputs as
#' \eqn{X = U \Sigma V^T} in the basis \eqn{V} of `object`:
#' \eqn{U \Sigma = X V^{-T}}, \eqn{\sigma_k} the length of column \eqn{k}
#' of \eqn{X V^{-T}} and \eqn{U} its columns scaled to unit length. For one
#' of the decomposed inputs this gives its own \eqn{U_i} and
#' \eqn{\sigma_{i,k}} (up to rounding), so a fit made with `u = FALSE` can
#' give them later, one input at a time; for a new data set, it places new
#' samples or organisms in the shared basis. `newdata` is read a block of rows
#' at a time.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()].
#' @param newdata A numeric matrix, a matrix of the 'Matrix' package, a
#'   'DelayedArray' matrix or a 'SummarizedExperiment', with the columns of
#'   the decomposed inputs: matched by name when both name them with the
#'   same set of names, by position otherwise.
#' @param assay For a SummarizedExperiment, the assay to use.
#' @param block_rows Rows per block, or `NULL` for the memory budget of
#'   option `tarnwick.block_mb`.
#'
#' @return A list with `u`, the rows of `newdata` by the components, and
#'   `sigma`, a named vector of the \eqn{\sigma_k}.
#' @export
#' @examplesIf requireNamespace("RhpcBLASctl", quietly = TRUE)
#' \dontshow{old_threads <- c(RhpcBLASctl::omp_get_max_threads(), RhpcBLASctl::blas_get_num_procs())
#' RhpcBLASctl::blas_set_num_threads(min(2, old_threads[2]))
#' RhpcBLASctl::omp_set_num_threads(min(2, old_threads[1]))}
#' set.seed(4)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D, u = FALSE)
#' p <- project(fit, D$a)
#' all.equal(p$sigma, fit$sigma["a", ])
#' # A new data set on the same columns
#' project(fit, matrix(rnorm(30), 10, 3))$sigma
#' \dontshow{RhpcBLASctl::blas_set_num_threads(old_threads[2])
#' RhpcBLASctl::omp_set_num_threads(old_threads[1])}
project <- function(object, newdata, assay = 1L, block_rows = NULL) {
  if (!inherits(object, "hogsvd")) {
    stop("`object` must be a \"hogsvd\" result.", call. = FALSE)
  }
  check_assay(assay)
  check_block_rows(block_rows)
  m <- input_matrix(newdata, assay, "`newdata`")
  if (is.null(m)) {
    stop(sprintf("`newdata` must be a numeric matrix, not %s.", describe(newdata)), call. = FALSE)
  }
  n <- ncol(object$v)
  if (ncol(m) != n) {
    stop(sprintf("`newdata` has %d columns, but the decomposed inputs have %d.", ncol(m), n),
         call. = FALSE)
  }
  cols <- column_orders(list(rownames(object$v), colnames(m)))[[2L]]
  job <- c(list(m = m, cols = cols, dimnames = list(rownames(m), colnames(object$v))),
           object$projection)
  B <- u_job(job, block_size(block_rows, n), what = "`newdata`")
  sigma <- col_norms(B)
  u <- B / rep(ifelse(sigma > 0, sigma, 1), each = nrow(B))
  names(sigma) <- colnames(object$v)
  list(u = u, sigma = sigma)
}
