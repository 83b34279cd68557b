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
#' @return An object of class `"hogsvd_projection"`: a list with `u`, the
#'   rows of `newdata` by the components, and `sigma`, a named vector of the
#'   \eqn{\sigma_k}.
#' @export
#' @examples
#' set.seed(4)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D, u = FALSE)
#' p <- project(fit, D$a)
#' all.equal(p$sigma, fit$sigma["a", ])
#' # A new data set on the same columns
#' project(fit, matrix(rnorm(30), 10, 3))$sigma
project <- function(object, newdata, assay = 1L, block_rows = NULL) {
  if (!inherits(object, "hogsvd")) argument_error("`object` must be a \"hogsvd\" result.")
  check_assay(assay)
  check_block_rows(block_rows)
  m <- input_matrix(newdata, assay, "`newdata`")
  if (is.null(m)) {
    argument_error(sprintf("`newdata` must be a numeric matrix, not %s.", describe(newdata)))
  }
  n <- ncol(object$v)
  if (ncol(m) != n) {
    argument_error(sprintf("`newdata` has %d columns, but the decomposed inputs have %d.", ncol(m), n))
  }
  cols <- column_orders(list(rownames(object$v), colnames(m)))[[2L]]
  f <- object$projection$factor
  job <- u_pass_job(input_handle(m, cols, "`newdata`"), f, object$projection$coef, colnames(object$v),
                    basis = list(v = object$v, scale = rep(1, n), always = FALSE))
  B <- u_pass(job, block_size(block_rows, n))
  sigma <- col_norms(B)
  u <- B / rep(ifelse(sigma > 0, sigma, 1), each = nrow(B))
  names(sigma) <- colnames(object$v)
  structure(list(u = u, sigma = sigma), class = "hogsvd_projection")
}

#' @rdname project
#' @param x A `"hogsvd_projection"` from `project()`.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @export
print.hogsvd_projection <- function(x, digits = 4L, ...) {
  cat(sprintf("Projection of %d rows on the %d components of a higher-order GSVD\n",
              nrow(x$u), length(x$sigma)))
  shown <- utils::head(x$sigma, 10L)
  cat(paste(c("sigma:", format(signif(shown, digits)),
              if (length(x$sigma) > length(shown)) sprintf("... (%d in all)", length(x$sigma))),
            collapse = " "), "\n", sep = "")
  invisible(x)
}
