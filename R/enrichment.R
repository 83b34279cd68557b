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
#' Feature IDs are matched to the row names of the input (those of its
#' \eqn{U_i}{U_i}). IDs that match no ranked feature (absent, or in a row
#' left out for missing values) are counted in column `unmatched` and
#' reported in a message; a set none of whose IDs match gets a warning and a
#' row with `size` 0 and `NA` p-values.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()], fitted with
#'   `u = TRUE`.
#' @param sets A named list of gene sets, each a character vector of feature
#'   IDs (row names of the inputs).
#' @param components The components to test, by position, name or a logical
#'   vector; by default those that `assessment` finds carrying signal, or
#'   all without it.
#' @param inputs The inputs to test, by name or position; all by default.
#' @param absolute Whether to test the absolute loadings.
#' @param assessment `NULL` or the [assess()] result of `object`; by default
#'   only the components it finds carrying signal (any class but `"noise"`)
#'   are tested.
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
  parts <- lapply(chosen, function(i) {
    ids <- rownames(object$u[[i]])
    unmatched <- unmatched_ids(sets, ids, i)
    lapply(k, function(j) {
      ranking <- feature_ranking(object, j, i)
      if (absolute) ranking <- abs(ranking)
      set_tests(ranking, sets, unmatched, names(object$values)[j], i, ...)
    })
  })
  out <- do.call(rbind, unlist(parts, recursive = FALSE))
  rownames(out) <- NULL
  out
}

check_sets <- function(sets) {
  ok <- is.list(sets) && !is.data.frame(sets) && length(sets) >= 1L &&
    !is.null(names(sets)) && !anyNA(names(sets)) && all(nzchar(names(sets))) &&
    !anyDuplicated(names(sets)) && all(vapply(sets, is.character, logical(1L)))
  if (!ok) {
    argument_error(paste0("`sets` must be a non-empty list of character vectors of feature IDs, ",
                          "each named, with distinct names."))
  }
}

# Per set, how many of its distinct IDs match no feature of input `i`; a
# message when any do not, a warning for each set that matches nothing.
unmatched_ids <- function(sets, ids, i) {
  unmatched <- vapply(sets, function(s) sum(!unique(s) %in% ids), integer(1L))
  total <- vapply(sets, function(s) length(unique(s)), integer(1L))
  if (any(unmatched > 0L)) {
    message(sprintf("enrichment(): %d of the %d IDs in `sets` match no feature of input \"%s\".",
                    sum(unmatched), sum(total), i))
  }
  for (s in names(sets)[unmatched == total]) {
    warning(sprintf("Set \"%s\" of `sets` matches no feature of input \"%s\".", s, i), call. = FALSE)
  }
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
