#' Leading features of a component
#'
#' The features (rows) of one input ranked by how much they carry one
#' component. `leading_features()` gives a data frame; `feature_ranking()`
#' gives the same loadings as a named numeric vector, in decreasing order,
#' ready for rank-based tools such as [enrichment()], `limma::cameraPR()` or
#' `fgsea::fgsea()`.
#'
#' The loading of feature \eqn{r}{r} of input \eqn{i}{i} in component
#' \eqn{k}{k} is \eqn{\sigma_{i,k} u_{i,k}[r]}{sigma[i,k] u[i,k][r]}, the
#' coefficient of the shared pattern \eqn{v_k}{v_k} in that row, since
#' \eqn{D_i = \sum_k \sigma_{i,k} u_{i,k} v_k^T}{D_i = sum_k sigma[i,k] u[i,k] v_k'}.
#' The projection \eqn{D_i v_k}{D_i v_k} of the rows on the pattern is not
#' used: \eqn{V}{V} is not orthogonal, so the projection mixes in every
#' other component in proportion to \eqn{v_j^T v_k}{v_j' v_k}, and a feature
#' that carries only another, correlated pattern would rank high. A
#' feature's share of the component within the input is its loading squared
#' over the sum of all the input's loadings squared (for the fit's loadings
#' \eqn{u_{i,k}[r]^2}{u[i,k][r]^2}, the columns of \eqn{U_i}{U_i} being of
#' unit length); the shares sum to 1. With `scale`, loadings refer to the
#' scaled input, as `sigma` does. Only column \eqn{k}{k} of
#' \eqn{U_i}{U_i} is read, so an on-disk \eqn{U_i}{U_i} is never read whole.
#'
#' With an `assessment`, a component it splits (column `split` of its
#' table) is ranked by its loadings on the pattern its shares and classes
#' describe, column \eqn{k}{k} of the assessment's `v`, rather than on the
#' fit's \eqn{v_k}{v_k}. The split components \eqn{S}{S} have patterns
#' \eqn{P}{P} that span the same space as their \eqn{V_S}{V_S}, so with
#' \eqn{V_S = P C}{V_S = P C} the input's part in them,
#' \eqn{L_S V_S^T}{L_S V_S'} with \eqn{L_S}{L_S} their loadings
#' \eqn{\sigma u}{sigma u}, is \eqn{L_S C^T P^T}{L_S C' P'}: the loadings
#' on \eqn{P}{P} are \eqn{L_S C^T}{L_S C'}, read from the columns
#' \eqn{S}{S} of \eqn{U_i}{U_i}, without another pass over the data. Other
#' components keep their loadings \eqn{\sigma_{i,k} u_{i,k}}{sigma[i,k] u[i,k]}.
#' An input carries none of a split component where it carries none of the
#' components of its set.
#'
#' Rows left out for missing values (`na = "omit"`) have no loading: the data
#' frame lists them last, with `NA` loading, share and rank;
#' `feature_ranking()` leaves them out. Where the input carries none of the
#' component (its column of \eqn{U_i}{U_i} is all `NA`, or
#' \eqn{\sigma_{i,k} = 0}{sigma[i,k] = 0}), both give an empty ranking, with
#' a warning.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()], fitted with
#'   `u = TRUE`.
#' @param component The component, by position or name (`"C3"`).
#' @param input The input, by name or position.
#' @param x Optionally the inputs `object` was fitted to (a list, or the
#'   MultiAssayExperiment): where the input is a SummarizedExperiment, the
#'   atomic columns of its `rowData()` are added to the data frame.
#' @param assessment `NULL` or the [assess()] result of `object`; where
#'   given, a component it splits is ranked by its loadings on the
#'   assessment's pattern `v`. One saved by tarnwick 0.7.0 or earlier, which
#'   has no `v`, ranks every component by the fit's loadings.
#'
#' @return `leading_features()`: a data frame with one row per feature of
#'   the input, ordered by decreasing absolute loading, with columns
#'   `feature` (the row name, `NA` for unnamed rows), `row` (its position in
#'   the input), `loading`, `share`, `rank`, then the `rowData()` columns.
#'   `feature_ranking()`: the loadings named after the features (by their
#'   row number where the input has no row names), in decreasing order.
#' @seealso [plot.hogsvd()] with `type = "features"`, [enrichment()].
#' @export
#' @examples
#' set.seed(4)
#' D <- list(a = matrix(rnorm(60), 20, 3, dimnames = list(paste0("g", 1:20), NULL)),
#'           b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D)
#' head(leading_features(fit, component = 1, input = "a"))
#' head(feature_ranking(fit, component = 1, input = "a"))
leading_features <- function(object, component = 1L, input = 1L, x = NULL, assessment = NULL) {
  lead <- component_loadings(object, component, input, assessment)
  ranked <- order(abs(lead$loading), decreasing = TRUE, na.last = TRUE)
  rows <- rownames(object$u[[lead$input]])
  out <- data.frame(feature = if (is.null(rows)) rep(NA_character_, length(ranked)) else rows[ranked],
                    row = ranked, loading = lead$loading[ranked],
                    share = lead$loading[ranked]^2 / sum(lead$loading^2, na.rm = TRUE),
                    rank = ifelse(is.na(lead$loading[ranked]), NA_integer_, seq_along(ranked)),
                    stringsAsFactors = FALSE)
  if (lead$empty) out <- out[0L, , drop = FALSE]
  annotation <- feature_annotation(object, x, lead$input)
  if (!is.null(annotation)) out <- cbind(out, annotation[out$row, , drop = FALSE])
  rownames(out) <- NULL
  out
}

#' @rdname leading_features
#' @export
feature_ranking <- function(object, component = 1L, input = 1L, assessment = NULL) {
  lead <- component_loadings(object, component, input, assessment)
  rows <- rownames(object$u[[lead$input]]) %||% as.character(seq_along(lead$loading))
  ranking <- stats::setNames(lead$loading, rows)[!is.na(lead$loading)]
  if (lead$empty) ranking <- ranking[0L]
  sort(ranking, decreasing = TRUE)
}

# The loadings of one component in one input (loadings_of()) and whether
# the input carries none of it.
component_loadings <- function(object, component, input, assessment = NULL) {
  check_fit(object, u = TRUE)
  check_assessment(object, assessment)
  k <- pick_component(object, component)
  i <- pick_inputs(rownames(object$sigma), input, "input")
  lead <- loadings_of(object, assessment, i, k)
  empty <- all(is.na(lead$loading)) || all(lead$weight == 0)
  if (empty) {
    warning(carries_none(i, names(object$values)[k]), ": it has no leading features.", call. = FALSE)
  }
  list(loading = lead$loading, input = i, k = k, empty = empty)
}

# Why input i has no loadings on component `comp`.
carries_none <- function(i, comp) {
  sprintf("Input \"%s\" carries none of component %s (sigma below the fit's tolerance)", i, comp)
}

# The loadings sigma[i, k] u[i, k] of component k in input i, read from that
# column of U alone; for a component `assessment` splits, those on its
# pattern there. The fit's v of the split components S span the space of
# their patterns P, V_S = P C, so D_i's part L_S V_S' (L_S = sigma u) is
# L_S C' P': the loadings on P are L_S C'. The sets split are disjoint, so C
# is exact taken over all of S at once, its entries for the other sets
# rounding of 0 (kept 0, so that an input carrying none of a set is seen to).
# Columns of U the input does not define carry nothing of their component,
# to rounding, and are not read. `weight` holds the coefficients of the
# columns of U read.
loadings_of <- function(object, assessment, i, k) {
  S <- if (!is.null(assessment$v)) which(assessment$table$split) # none before `v` was kept
  if (!k %in% S) {
    weight <- object$sigma[i, k]
    return(list(loading = weight * as.vector(object$u[[i]][, k, drop = FALSE]), weight = weight))
  }
  C <- qr.solve(assessment$v[, S, drop = FALSE], object$v[, S, drop = FALSE])
  c_k <- C[match(k, S), ]
  c_k[abs(c_k) <= rank_tol * max(abs(c_k))] <- 0
  read <- object$u_defined[i, S] & c_k != 0
  weight <- (object$sigma[i, S] * c_k)[read]
  u <- as.matrix(object$u[[i]][, S[read], drop = FALSE])
  list(loading = as.vector(u %*% weight), weight = weight)
}

# The atomic rowData() columns of input `i` when `x` holds it as a
# SummarizedExperiment, else NULL.
feature_annotation <- function(object, x, i) {
  if (is.null(x)) return(NULL)
  position <- match(i, rownames(object$sigma))
  d <- if (is_multiassay(x)) {
    MultiAssayExperiment::experiments(x)[[i]]
  } else if (is.list(x) && position <= length(x)) {
    x[[position]]
  }
  if (is.null(d)) argument_error(sprintf("`x` has no input \"%s\", which `object` was fitted to.", i))
  if (!methods::is(d, "SummarizedExperiment")) return(NULL)
  if (nrow(d) != object$rows[[i]]) {
    argument_error(sprintf("Input \"%s\" of `x` has %d rows, but `object` was fitted to %d.",
                           i, nrow(d), object$rows[[i]]))
  }
  rd <- SummarizedExperiment::rowData(d)
  keep <- vapply(seq_len(ncol(rd)), function(j) is.atomic(rd[[j]]) && is.null(dim(rd[[j]])),
                 logical(1L))
  as.data.frame(rd[keep])
}
