#' Gene-set enrichment of components
#'
#' Tests each gene set against the ranking of each chosen component in each
#' chosen input ([feature_ranking()]: the loadings
#' \eqn{\sigma_{i,k} u_{i,k}}{sigma[i,k] u[i,k]}) with `limma::cameraPR()`, a
#' competitive test of whether the set's loadings differ from the other
#' features' that allows for correlation between the genes of a set. The
#' package 'limma' (Bioconductor) is needed.
#'
#' The signs of a component are arbitrary (\eqn{u_{i,k}}{u[i,k]} and
#' \eqn{v_k}{v_k} can both change sign), so `direction` says whether the
#' set's loadings lie above (`"Up"`) or below (`"Down"`) the rest, as the
#' component is oriented. With `absolute = TRUE` the test is of the absolute
#' loadings instead: sets whose features carry the component strongly, in
#' either direction.
#'
#' With an `assessment` and no `inputs` named, each component is tested only
#' in the inputs that carry it, in the sense of [assess()] (its `carries`):
#' where the component is present above noise and its share is neither
#' surely under an equal share nor a small one surely under the share of
#' every input holding an equal share or more (see "Classification"
#' there). An input that does not carry a component
#' has no signal of it to rank. A message tells how many (component, input)
#' pairs are left out; name `inputs` to test every pair.
#'
#' Feature IDs are matched to the row names of the input (those of its
#' \eqn{U_i}{U_i}). IDs that match no ranked feature (absent, or in a row
#' left out for missing values) are counted in column `unmatched` and
#' reported in a message; the sets none of whose IDs match are named in a
#' warning (one for each input), and an empty set in a warning of its own;
#' such a set gets rows with `size` 0 and `NA` p-values.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()], fitted with
#'   `u = TRUE`.
#' @param sets A named list of gene sets, each a character vector of feature
#'   IDs (row names of the inputs).
#' @param components The components to test, by position, name or a logical
#'   vector; by default those that `assessment` finds carrying signal, or
#'   all without it.
#' @param inputs The inputs to test, by name or position; by default all,
#'   or with `assessment` those that carry each component.
#' @param absolute Whether to test the absolute loadings.
#' @param assessment `NULL` or the [assess()] result of `object`; by default
#'   only the components it finds carrying signal (any class but `"noise"`)
#'   are tested, each in the inputs that carry it. A component it splits is
#'   ranked by its loadings on the assessment's pattern `v`, the one its
#'   classes describe (see [feature_ranking()]).
#' @param ... Further arguments to `limma::cameraPR()`, such as
#'   `inter.gene.cor` (default 0.01) or `use.ranks`.
#'
#' @return A data frame with one row per component, input and set: columns
#'   `component`, `input`, `set`, `size` (IDs matched), `unmatched` (IDs
#'   matched to no ranked feature), `direction`, `p_value` and `p_adjusted`
#'   (Benjamini-Hochberg over the sets of that component and input, as
#'   cameraPR's FDR), ordered by p-value within each component and input.
#' @seealso [leading_features()]
#' @export
#' @examples
#' if (requireNamespace("limma", quietly = TRUE)) {
#'   set.seed(5)
#'   genes <- paste0("g", 1:40)
#'   D <- list(a = matrix(rnorm(160), 40, 4, dimnames = list(genes, NULL)),
#'             b = matrix(rnorm(120), 30, 4))
#'   D$a[1:8, ] <- D$a[1:8, ] + 3 * rep(c(1, -1, 1, -1), each = 8)
#'   fit <- hogsvd(D)
#'   sets <- list(first = genes[1:8], other = genes[20:30])
#'   enrichment(fit, sets, components = 1:2, inputs = "a")
#' }
enrichment <- function(object, sets, components = NULL, inputs = NULL, absolute = FALSE,
                       assessment = NULL, ...) {
  need_package("limma", "gene-set tests of components (limma::cameraPR())")
  check_sets(sets)
  check_flag(absolute, "absolute")
  check_fit(object, u = TRUE)
  k <- pick_named(names(object$values), chosen_components(object, components, assessment))
  chosen <- pick_inputs(rownames(object$sigma), inputs, "inputs", several = TRUE)
  pairs <- tested_pairs(names(object$values)[k], chosen, if (is.null(inputs)) assessment)
  chosen <- chosen[rowSums(pairs) > 0L]
  parts <- lapply(chosen, function(i) {
    ids <- rownames(object$u[[i]])
    unmatched <- unmatched_ids(sets, ids, i)
    lapply(k[pairs[i, ]], function(j) {
      ranking <- feature_ranking(object, j, i, assessment)
      if (absolute) ranking <- abs(ranking)
      set_tests(ranking, sets, unmatched, names(object$values)[j], i, ...)
    })
  })
  out <- do.call(rbind, unlist(parts, recursive = FALSE))
  rownames(out) <- NULL
  out
}

# Which of the chosen components (columns) to test in which chosen inputs
# (rows): every pair, or with `assessment` those where the input carries the
# component, as assess() classifies by it (its `carries`). A message counts
# the pairs left out.
tested_pairs <- function(components, inputs, assessment) {
  if (is.null(assessment)) {
    return(matrix(TRUE, length(inputs), length(components), dimnames = list(inputs, components)))
  }
  # One saved before assess() kept `carries` has what gives them.
  carries <- assessment$carries %||% carrying(assessment$present, assessment$share, assessment$share_upper_adj,
                                              assessment$replicates$share, assessment$level)
  pairs <- carries[inputs, components, drop = FALSE]
  if (!any(pairs)) {
    argument_error(paste0("`assessment` finds no input that carries the chosen components; ",
                          "name `inputs` to test them."))
  }
  if (!all(pairs)) {
    left_out <- paste0("enrichment(): %d of the %d (component, input) pairs left out, where ",
                       "`assessment` finds the input does not carry the component; name ",
                       "`inputs` to test them.")
    message(sprintf(left_out, sum(!pairs), length(pairs)))
  }
  pairs
}

check_sets <- function(sets) {
  ok <- is.list(sets) && !is.data.frame(sets) && length(sets) >= 1L &&
    !is.null(names(sets)) && !anyNA(names(sets)) && all(nzchar(names(sets))) &&
    !anyDuplicated(names(sets)) && all(vapply(sets, is.character, logical(1L)))
  if (!ok) {
    argument_error(paste0("`sets` must be a non-empty list of character vectors of feature IDs, ",
                          "each named, with distinct names."))
  }
  empty <- names(sets)[lengths(sets) == 0L]
  if (length(empty)) warn_sets(empty, c("is", "are"), "empty: nothing to test.")
}

# One warning about several sets: 'Set "a" of `sets` is ...' or 'Sets "a",
# "b" of `sets` are ...', with `verb` in the singular and the plural.
warn_sets <- function(sets, verb, what) {
  one <- length(sets) == 1L
  warning(sprintf("%s %s of `sets` %s %s", if (one) "Set" else "Sets", toString(sprintf("\"%s\"", sets)),
                  verb[[if (one) 1L else 2L]], what), call. = FALSE)
}

# Per set, how many of its distinct IDs match no feature of input `i`; a
# message when any do not, and one warning naming the sets that match nothing.
unmatched_ids <- function(sets, ids, i) {
  unmatched <- vapply(sets, function(s) sum(!unique(s) %in% ids), integer(1L))
  total <- vapply(sets, function(s) length(unique(s)), integer(1L))
  if (any(unmatched > 0L)) {
    message(sprintf("enrichment(): %d of the %d IDs in `sets` match no feature of input \"%s\".",
                    sum(unmatched), sum(total), i))
  }
  none <- names(sets)[unmatched == total & total > 0L]
  if (length(none)) warn_sets(none, c("matches", "match"), sprintf("no feature of input \"%s\".", i))
  unmatched
}

# cameraPR() of the sets that match something; NA rows for the others.
set_tests <- function(ranking, sets, unmatched, component, input, ...) {
  index <- lapply(sets, function(s) which(names(ranking) %in% s))
  tested <- lengths(index) > 0L
  rows <- data.frame(component = component, input = input, set = names(sets),
                     size = lengths(index), unmatched = unname(unmatched),
                     direction = NA_character_, p_value = NA_real_, p_adjusted = NA_real_,
                     stringsAsFactors = FALSE)
  if (any(tested) && length(ranking) >= 3L) {
    camera <- limma::cameraPR(ranking, index[tested], sort = FALSE, ...)
    rows$direction[tested] <- camera$Direction
    rows$p_value[tested] <- camera$PValue
    rows$p_adjusted[tested] <- stats::p.adjust(camera$PValue, method = "BH")
  }
  rows[order(rows$p_value, na.last = TRUE), , drop = FALSE]
}
