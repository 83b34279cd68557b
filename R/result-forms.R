#' A higher-order GSVD as a data frame
#'
#' The per-component numbers of a [hogsvd()] result in long form, one row per
#' component and input, as plotting and modelling functions take them. The
#' wide table, one row per component with a share column per input, is
#' `summary(x)$table`.
#'
#' @param x An object of class `"hogsvd"` from [hogsvd()].
#' @param row.names,optional Ignored; the rows are numbered.
#' @param ... Ignored.
#'
#' @return A data frame with \eqn{N n}{N n} rows, ordered by component and
#'   then by input, and the columns `component` (a factor, `"C1"`, `"C2"`,
#'   ... in the order of the fit), `lambda` (its eigenvalue), `subspace`
#'   (`"common"`, `"isolated"` or `"mixed"`), `isolated_to` (the input an
#'   isolated component belongs to, otherwise `NA`), `input` (a factor of the
#'   input names), `sigma` (\eqn{\sigma_{i,k}}{sigma[i,k]}), `share`
#'   (\eqn{\sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}{sigma[i,k]^2 / sum_j sigma[j,k]^2})
#'   and `explained` (\eqn{\sigma_{i,k}^2 / |D_i|_F^2}{sigma[i,k]^2 / |D_i|_F^2},
#'   see [hogsvd()]).
#' @seealso [summary.hogsvd()], [plot.hogsvd()]
#' @export
#' @examples
#' set.seed(2)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D)
#' as.data.frame(fit)
as.data.frame.hogsvd <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- summary(x)$table
  inputs <- rownames(x$sigma)
  N <- length(inputs)
  n <- nrow(tab)
  each <- rep(seq_len(n), each = N)
  data.frame(component = factor(rownames(tab), levels = rownames(tab))[each],
             lambda = tab$lambda[each], subspace = tab$subspace[each],
             isolated_to = tab$input[each],
             input = factor(rep(inputs, n), levels = inputs),
             sigma = as.vector(x$sigma), share = as.vector(x$share),
             explained = as.vector(x$explained),
             stringsAsFactors = FALSE)
}

#' Store the inputs' U in the row data of SummarizedExperiment inputs
#'
#' A decomposition's row-side results belong beside the rows they describe:
#' `add_to_rowdata()` puts each input's \eqn{U_i}{U_i} into the `rowData()`
#' of that input, as one matrix column (one column of the matrix per
#' component), and returns the inputs. Feature \eqn{r}{r} of input
#' \eqn{i}{i} then carries `rowData(x[[i]])[[name]][r, ]`; its coefficients
#' of the shared patterns \eqn{v_k}{v_k} are these times
#' `object$sigma[i, ]`. A column is `NA` where the input carries nothing of
#' the component (see `u_defined` in [hogsvd()]).
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()], fitted with
#'   `u = TRUE`.
#' @param x The inputs that `object` was fitted to, in the same order: a
#'   list whose SummarizedExperiment elements get the column; other
#'   elements (matrices) are returned as they are. Or the MultiAssayExperiment
#'   it was fitted to: the experiments the fit chose get the column.
#' @param name The name of the new column of the row data; an existing
#'   column of that name is replaced.
#'
#' @return `x` (a list, or the MultiAssayExperiment), with
#'   `rowData(x[[i]])[[name]]` set to the \eqn{U_i}{U_i} of each
#'   SummarizedExperiment `x[[i]]` (rows in the order of its rows, columns
#'   named after the components).
#' @export
#' @examples
#' # Inputs that are not SummarizedExperiments come back as they are
#' set.seed(5)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' identical(add_to_rowdata(hogsvd(D), D), D)
#' # With SummarizedExperiment inputs `se` (the vignette runs this; loading
#' # SummarizedExperiment alone takes longer than an example should):
#' #   se <- add_to_rowdata(hogsvd(se), se)
#' #   SummarizedExperiment::rowData(se[[1]])$hogsvd_u
add_to_rowdata <- function(object, x, name = "hogsvd_u") {
  check_fit(object, u = TRUE)
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    argument_error("`name` must be a single non-empty string.")
  }
  whole <- if (is_multiassay(x)) x
  if (!is.null(whole)) x <- fitted_experiments(object, whole)
  if (isS4(x) && methods::is(x, "List")) x <- as.list(x)
  N <- length(object$u)
  if (!is.list(x) || length(x) != N) {
    argument_error(sprintf("`x` must be the list of the %d inputs that `object` was fitted to.", N))
  }
  for (i in seq_len(N)) {
    if (!methods::is(x[[i]], "SummarizedExperiment")) next
    need_package("SummarizedExperiment", "storing U in the row data")
    u <- object$u[[i]]
    if (nrow(x[[i]]) != nrow(u)) {
      argument_error(sprintf("%s has %d rows, but the input it stands for in `object` had %d.",
                             rowdata_subject(i, names(x), whole), nrow(x[[i]]), nrow(u)))
    }
    rownames(u) <- rownames(x[[i]])
    rd <- SummarizedExperiment::rowData(x[[i]], use.names = FALSE)
    rd[[name]] <- u
    SummarizedExperiment::rowData(x[[i]]) <- rd
  }
  if (is.null(whole)) x else multiassay_put_back(whole, x)
}
