#' Association of components with sample annotations
#'
#' Tests each component's pattern \eqn{v_k}{v_k} (a column of `v`, one value
#' per shared column) against each covariate of the samples' annotations:
#' a numeric covariate by Pearson's correlation, with effect size
#' \eqn{R^2 = r^2}{R^2 = r^2} and the t test of `cor.test()`; a factor (or a
#' character or logical covariate) by a one-way analysis of variance, with
#' effect size \eqn{\eta^2}{eta^2}, the part of the pattern's variance
#' between the groups, and its F test, as `anova(lm(v ~ group))` gives. The
#' patterns are continuous and the covariates are what the samples are, so
#' these are the tests of a regression of the pattern on the covariate.
#'
#' `method = "rank"` gives their rank forms, for covariates or patterns
#' with outlying samples or a monotone but not linear relation: Spearman's
#' correlation (effect size \eqn{\rho^2}{rho^2}, p-value from its t
#' approximation, as `cor.test(method = "spearman", exact = FALSE)`) and the
#' Kruskal-Wallis test (effect size \eqn{\eta^2}{eta^2} of the ranks,
#' \eqn{H/(n-1)}{H/(n-1)}; p-value of `kruskal.test()`).
#'
#' The annotations are taken as an argument rather than kept in the fit, so
#' that the same fit can be tested against any table of covariates. When
#' `annotations` is `NULL` they are the `colData()` of `x`: the primary-level
#' `colData()` of a MultiAssayExperiment, of a SummarizedExperiment, or of the
#' first SummarizedExperiment in a list of inputs. Rows are matched to the
#' fit's columns (the row names of `object$v`) by name when the annotations
#' have row names and the fit names its columns (a message counts the rows
#' that match no column, which are not used); otherwise by position.
#'
#' Missing values of a covariate are dropped for its tests, and `n` gives
#' the number of samples used. A covariate with fewer than two levels (or a
#' constant numeric one), too few samples for its test, all values missing,
#' or of a kind that is neither numeric nor a factor gets a warning and rows
#' with `NA`. P-values are adjusted over all components and covariates
#' tested, by default by Benjamini and Hochberg's method, which bounds the
#' expected share of false calls among the calls (5 % at level 0.05). Where
#' one component follows a covariate, BH at level \eqn{q}{q} calls one or
#' more of the other \eqn{m - 1}{m - 1} independent components with it about
#' \eqn{2q(m-1)/m}{2q(m-1)/m} of the time (a null p-value below
#' \eqn{2q/m}{2q/m}): about 1 in 10 at 0.05, whatever \eqn{m}{m}, so testing
#' only the components an `assessment` finds carrying signal hardly lowers
#' it. To call no other component with a chance of at least
#' \eqn{1 - q}{1 - q}, adjust with `adjust = "holm"`, which bounds the
#' chance of any false call.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()].
#' @param annotations A data frame (or a Bioconductor `DataFrame`) of
#'   covariates, one row per shared column; `NULL` to take `colData(x)`.
#' @param x Where `annotations` is `NULL`: the SummarizedExperiment or
#'   MultiAssayExperiment (or list of inputs) `object` was fitted to.
#' @param components The components to test, by position, name or a logical
#'   vector; by default those that `assessment` finds carrying signal, or
#'   all without it.
#' @param assessment `NULL` or the [assess()] result of `object`: its classes
#'   are added to the table (column `class`), and by default only the
#'   components that carry signal (any class but `"noise"`) are tested, so
#'   that the adjustment spends nothing on noise. The patterns tested are
#'   then its `v`, those its classes describe (for a component split by its
#'   inputs, its own direction rather than the fit's \eqn{v_k}{v_k}).
#' @param method `"parametric"` (correlation and analysis of variance) or
#'   `"rank"` (Spearman and Kruskal-Wallis).
#' @param adjust The adjustment of the p-values over components and
#'   covariates, one of [stats::p.adjust.methods]: `"BH"` (the default) or,
#'   for example, `"holm"`.
#'
#' @return A data frame of class `"hogsvd_association"`, one row per
#'   component and covariate: `component`, `covariate`, `kind` (`"numeric"`
#'   or `"factor"`), `test`, `n`, `estimate` (the correlation, `NA` for a
#'   factor), `effect` (\eqn{R^2}{R^2}, \eqn{\rho^2}{rho^2} or
#'   \eqn{\eta^2}{eta^2}), `p_value` and `p_adjusted` (by `adjust`), and with
#'   `assessment` the component's `class`. It has [print()] and
#'   [plot()][plot.hogsvd_association] methods.
#' @seealso [plot.hogsvd_association()], [leading_features()]
#' @export
#' @examples
#' set.seed(6)
#' group <- factor(rep(c("ctrl", "treated"), each = 6))
#' D <- list(a = matrix(rnorm(240), 20, 12), b = matrix(rnorm(180), 15, 12))
#' D$a[1:5, group == "treated"] <- D$a[1:5, group == "treated"] + 3
#' fit <- hogsvd(D)
#' annotations <- data.frame(group = group, age = runif(12, 30, 70))
#' assoc <- associate(fit, annotations)
#' assoc
#' plot(assoc)
associate <- function(object, annotations = NULL, x = NULL, components = NULL,
                      method = c("parametric", "rank"), adjust = "BH", assessment = NULL) {
  check_fit(object)
  method <- match_method(method)
  check_choice(adjust, "adjust", stats::p.adjust.methods)
  components <- chosen_components(object, components, assessment)
  covariates <- sample_annotations(object, annotations, x)
  k <- pick_named(names(object$values), components)
  # The patterns the assessment's classes describe (a split component's own
  # direction; an assessment saved before it kept them has none).
  v <- (assessment$v %||% object$v)[, k, drop = FALSE]
  cells <- lapply(names(covariates), function(name) covariate_tests(v, covariates[[name]], name, method))
  kind <- vapply(cells, `[[`, "", "kind")
  test <- vapply(cells, `[[`, "", "test")
  # One row per component and covariate, the covariates of a component together.
  pick <- function(field) as.vector(t(vapply(cells, function(cell) cell[[field]] + numeric(ncol(v)), numeric(ncol(v)))))
  out <- data.frame(component = rep(colnames(v), each = length(cells)),
                    covariate = rep(names(covariates), ncol(v)),
                    kind = rep(kind, ncol(v)), test = rep(test, ncol(v)),
                    n = rep(vapply(cells, `[[`, 0L, "n"), ncol(v)),
                    estimate = pick("estimate"), effect = pick("effect"), p_value = pick("p"),
                    stringsAsFactors = FALSE)
  out$p_adjusted <- stats::p.adjust(out$p_value, method = adjust)
  if (!is.null(assessment)) out$class <- assessment$table[out$component, "class"]
  structure(out, class = c("hogsvd_association", "data.frame"), method = method, adjust = adjust)
}

match_method <- function(method) {
  check_choice(method[1L], "method", c("parametric", "rank"))
  method[1L]
}

# The covariates as a data frame in the order of the fit's columns.
# `name` is the argument that holds the fitted inputs.
sample_annotations <- function(object, annotations, x, name = "x") {
  what <- "`annotations`"
  if (is.null(annotations)) {
    annotations <- annotations_of(x, name)
    what <- sprintf("`colData(%s)`", name)
  }
  if (methods::is(annotations, "DataFrame")) annotations <- as.data.frame(annotations, optional = TRUE)
  if (!is.data.frame(annotations) || ncol(annotations) == 0L) {
    argument_error(sprintf("%s must be a data frame of covariates with at least one column.", what))
  }
  n <- nrow(object$v)
  samples <- rownames(object$v)
  named <- .row_names_info(annotations) > 0L && !is.null(samples)
  if (named) {
    absent <- setdiff(samples, rownames(annotations))
    if (length(absent)) {
      argument_error(sprintf(paste0(
        "The row names of %s must include the fit's column names; \"%s\" is not among them ",
        "(%d of %d missing)."), what, absent[1L], length(absent), n))
    }
    unused <- setdiff(rownames(annotations), samples)
    if (length(unused)) {
      message(sprintf("%d of the %d rows of %s match no column of the fit and are not used (\"%s\" among them).",
                      length(unused), nrow(annotations), what, unused[1L]))
    }
    return(annotations[samples, , drop = FALSE])
  }
  if (nrow(annotations) != n) {
    argument_error(sprintf("%s must have one row per shared column of the fit, %d, not %d.",
                           what, n, nrow(annotations)))
  }
  annotations
}

# colData() of a MultiAssayExperiment or SummarizedExperiment, or of the
# first SummarizedExperiment of a list of inputs.
annotations_of <- function(x, name) {
  if (is_multiassay(x)) return(MultiAssayExperiment::colData(x))
  if (is.list(x) && !is.data.frame(x)) {
    se <- Filter(function(d) methods::is(d, "SummarizedExperiment"), x)
    if (length(se)) x <- se[[1L]]
  }
  if (!methods::is(x, "SummarizedExperiment")) {
    argument_error(sprintf(paste0("Give the samples' covariates as `annotations` (a data frame, ",
                                  "one row per shared column), or as `%s` a SummarizedExperiment ",
                                  "or MultiAssayExperiment whose colData() holds them."), name))
  }
  SummarizedExperiment::colData(x)
}

# The tests of every pattern (columns of v) against covariate y: a list of
# its kind, test, n, and per pattern the estimate, effect size and p-value.
covariate_tests <- function(v, y, name, method) {
  numeric <- is.numeric(y) && !is.factor(y)
  grouped <- is.factor(y) || is.character(y) || is.logical(y)
  kind <- if (numeric) "numeric" else "factor"
  test <- c(parametric = if (numeric) "pearson" else "anova",
            rank = if (numeric) "spearman" else "kruskal-wallis")[[method]]
  ok <- !is.na(y)
  y <- y[ok]
  groups <- if (grouped) nlevels(factor(y)) else 0L
  problem <- covariate_problem(numeric, grouped, y, groups)
  cell <- list(kind = kind, test = test, n = sum(ok), estimate = NA_real_, effect = NA_real_,
               p = NA_real_)
  if (!is.null(problem)) {
    warning(sprintf("Covariate \"%s\" of the annotations %s; its rows are NA.", name, problem),
            call. = FALSE)
    return(cell)
  }
  v <- v[ok, , drop = FALSE]
  if (method == "rank") {
    v <- apply(v, 2L, rank)
    if (numeric) y <- rank(y)
  }
  fit <- if (numeric) correlation_test(v, y) else group_test(v, factor(y), method)
  utils::modifyList(cell, fit)
}

# Why covariate y (its missing values dropped) cannot be tested, or NULL.
covariate_problem <- function(numeric, grouped, y, groups) {
  if (!numeric && !grouped) return("is neither numeric nor a factor, character or logical")
  if (length(y) == 0L) return("has only missing values")
  if (numeric && (length(y) < 3L || stats::var(y) == 0)) {
    return("is constant or has fewer than 3 values")
  }
  if (grouped && groups < 2L) return("has one level")
  if (grouped && length(y) <= groups) return("has no more samples than levels")
  NULL
}

# Pearson's correlation of each column of v with y and its t test (that of
# cor.test()); of ranks, Spearman's with its t approximation.
correlation_test <- function(v, y) {
  n <- length(y)
  r <- as.vector(stats::cor(v, y))
  r <- pmax(-1, pmin(1, r))
  t <- r * sqrt((n - 2) / (1 - r^2))
  list(estimate = r, effect = r^2, p = 2 * stats::pt(-abs(t), n - 2))
}

# One-way analysis of variance of each column of v between the groups of g:
# eta^2 = between / total sum of squares and the F test; of ranks, the
# Kruskal-Wallis H = (n - 1) eta^2 (ties corrected) against chi-squared.
group_test <- function(v, g, method) {
  n <- length(g)
  groups <- nlevels(g)
  centred <- v - rep(colMeans(v), each = n)
  between <- colSums(rowsum(centred, g)^2 / as.vector(table(g)))
  total <- colSums(centred^2)
  eta2 <- between / total
  p <- if (method == "rank") {
    stats::pchisq((n - 1) * eta2, groups - 1, lower.tail = FALSE)
  } else {
    f <- (between / (groups - 1)) / ((total - between) / (n - groups))
    stats::pf(f, groups - 1, n - groups, lower.tail = FALSE)
  }
  list(effect = unname(eta2), p = unname(p))
}

#' @rdname plot.hogsvd_association
#' @param digits Significant digits to print.
#' @param top How many of the significant tests to print, smallest adjusted
#'   p-value first.
#' @export
print.hogsvd_association <- function(x, digits = 3L, top = 10L, alpha = 0.05, ...) {
  # A selection of its columns keeps the class but not what the summary reads.
  if (!all(c("component", "covariate", "estimate", "effect", "p_value", "p_adjusted") %in% names(x))) {
    print(as.data.frame(x), digits = digits, ...)
    return(invisible(x))
  }
  tests <- sum(!is.na(x$p_value))
  cat(sprintf("Association of %d components with %d covariates (%s tests)\n",
              length(unique(x$component)), length(unique(x$covariate)), attr(x, "method") %||% ""))
  hits <- x[!is.na(x$p_adjusted) & x$p_adjusted <= alpha, , drop = FALSE]
  cat(sprintf("%d of %d tests significant at adjusted p <= %g (%s)%s\n", nrow(hits), tests, alpha,
              attr(x, "adjust") %||% "", if (nrow(hits)) ":" else "."))
  if (nrow(hits)) {
    hits <- hits[order(hits$p_adjusted), , drop = FALSE]
    shown <- as.data.frame(utils::head(hits, top))
    num <- c("estimate", "effect", "p_value", "p_adjusted")
    shown[num] <- lapply(shown[num], signif, digits = digits)
    print(shown, row.names = FALSE)
    if (nrow(hits) > top) cat(sprintf("... and %d more\n", nrow(hits) - top))
  }
  cat("as.data.frame(x) gives every row; plot(x) the heat map.\n")
  invisible(x)
}

#' Print and plot the association of components with covariates
#'
#' `print()` lists the significant tests, the smallest adjusted p-value
#' first. `plot()` draws a heat map of the effect sizes of an [associate()]
#' table, components (rows, the first at the top) by covariates (columns),
#' from white (0) to dark (1); a dot marks the cells significant at adjusted
#' p-value `alpha`, and cells that could not be tested are grey, marked NA. With
#' hundreds of components it shows the first 30 by default; choose others
#' with `components` (for example those [assess()] finds beyond noise, or
#' the components of the rows with the smallest p-values).
#'
#' @param x A `"hogsvd_association"` table from [associate()].
#' @param components The components to show, by name or by position among
#'   those in `x`; by default the first 30.
#' @param alpha The adjusted p-value at or below which a cell is marked.
#' @param col The colours of the effect-size scale, from 0 to 1; `NULL` for
#'   the default.
#' @param legend Whether to draw the colour key.
#' @param main Title; `NULL` for the default.
#' @param ... Further graphical parameters for [graphics::image()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' set.seed(7)
#' fit <- hogsvd(list(a = matrix(rnorm(200), 20, 10), b = matrix(rnorm(150), 15, 10)))
#' assoc <- associate(fit, data.frame(g = gl(2, 5), x = rnorm(10)))
#' print(assoc, alpha = 0.5)
#' plot(assoc, components = 1:5)
plot.hogsvd_association <- function(x, components = NULL, alpha = 0.05, col = NULL,
                                    legend = TRUE, main = NULL, ...) {
  all_k <- unique(x$component)
  k <- all_k[pick_named(all_k, components, default = seq_len(min(30L, length(all_k))))]
  check_scalar(alpha, "alpha", lower = 0, upper = 1)
  check_flag(legend, "legend")
  covariates <- unique(x$covariate)
  cell <- function(field) {
    matrix(x[[field]][match(paste(rep(k, each = length(covariates)), covariates),
                            paste(x$component, x$covariate))],
           length(covariates), dimnames = list(covariates, k))
  }
  effect <- cell("effect")
  marked <- !is.na(cell("p_adjusted")) & cell("p_adjusted") <= alpha
  col <- col %||% hcl.colors(64L, "Blues 3", rev = TRUE)
  old <- par(mar = c(text_margin(covariates, 1.5), text_margin(k, 1.5), 4, if (legend) 7 else 2) + 0.1)
  on.exit(par(old))
  columns <- seq_along(covariates)
  rows <- rev(seq_along(k)) # the first component at the top
  image(columns, seq_along(k), effect[, rev(seq_along(k)), drop = FALSE], zlim = c(0, 1),
        col = col, axes = FALSE, xlab = "", ylab = "",
        main = main %||% "Effect size of each component's association", ...)
  untested <- which(is.na(effect), arr.ind = TRUE)
  if (length(untested)) {
    rect(untested[, 1L] - 0.5, rows[untested[, 2L]] - 0.5, untested[, 1L] + 0.5,
         rows[untested[, 2L]] + 0.5, col = "grey80", border = NA)
    text(untested[, 1L], rows[untested[, 2L]], "NA", col = "grey40", cex = min(0.8, 20 / length(k)))
  }
  hit <- which(marked, arr.ind = TRUE)
  points(hit[, 1L], rows[hit[, 2L]], pch = 19, cex = min(1, 12 / sqrt(length(k))),
         col = ifelse(effect[hit] > 0.5, "white", "black"))
  axis(1, at = columns, labels = covariates, las = 2, tick = FALSE)
  axis(2, at = rows, labels = k, las = 1, tick = FALSE, cex.axis = min(1, 25 / length(k)))
  if (legend) association_key(col, alpha)
  invisible(x)
}

# The colour key at the right: effect sizes 0 to 1 and the mark.
association_key <- function(col, alpha) {
  usr <- par("usr")
  width <- (usr[2L] - usr[1L]) * 0.04
  x0 <- usr[2L] + width
  y <- seq(usr[3L], usr[3L] + diff(usr[3:4]) * 0.6, length.out = length(col) + 1L)
  rect(x0, y[-length(y)], x0 + width, y[-1L], col = col, border = NA, xpd = NA)
  text(x0 + width, y[c(1L, length(y))], c("0", "1"), pos = 4, xpd = NA, cex = 0.8)
  text(x0, y[length(y)], "effect", pos = 3, xpd = NA, cex = 0.8)
  points(x0 + width / 2, usr[4L] - diff(usr[3:4]) * 0.1, pch = 19, xpd = NA)
  text(x0 + width / 2, usr[4L] - diff(usr[3:4]) * 0.1, sprintf("p.adj <= %g", alpha), pos = 1,
       xpd = NA, cex = 0.8)
}
