#' Plot a higher-order GSVD
#'
#' Five views of a [hogsvd()] result, chosen with `type`:
#' \describe{
#'   \item{`"shares"`}{A heat strip of the share
#'     \eqn{\sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}{sigma[i,k]^2 / sum_j sigma[j,k]^2}
#'     of each input (rows) in each component (columns). The scale diverges
#'     from an equal share \eqn{1/N}{1/N} of the \eqn{N}{N} inputs, drawn
#'     white: purple below it down to 0, green above it up to 1, so that
#'     shares near \eqn{1/N}{1/N} stand apart from none at all however many
#'     inputs there are. A band above the strip marks the common components
#'     and those isolated to one input, when there are any. It stays
#'     readable for hundreds of components; the legend lists only the marks
#'     that are shown.}
#'   \item{`"explained"`}{The same strip of the fraction of each input's sum
#'     of squares that each component explains, `explained` in [hogsvd()]
#'     (what the shares are not): white for none, darkening up to the
#'     largest fraction shown, since most are far below 1.}
#'   \item{`"values"`}{The eigenvalues \eqn{\lambda_k}{lambda_k} on a
#'     logarithmic scale, with the value 1 of the common components and the
#'     largest possible value `lambda_max` of isolated ones (infinite, so not
#'     drawn, for `weight = 0`), each component marked by its subspace.}
#'   \item{`"patterns"`}{The shared patterns \eqn{v_k}{v_k}, the columns of
#'     `v`, across the shared columns (samples or conditions) for the chosen
#'     components; by default the common components, or else the first
#'     ones, at most four. Up to four share one panel, told apart by colour,
#'     line type and symbol; more get one small panel each, on one scale.
#'     With `by`, a covariate of the samples' annotations (a column by name
#'     or position), each component gets a panel of its own: for a factor
#'     (or a character or logical covariate), the samples grouped by level,
#'     a box per level with the samples' points over it; for a numeric
#'     covariate, the samples in column order coloured along its scale,
#'     with a small key. Samples missing the covariate are drawn in grey
#'     and counted in the key. The annotations are `annotations`, a data
#'     frame with one row per shared column, or else the `colData()` of
#'     `data`, the SummarizedExperiment or MultiAssayExperiment (or list of
#'     inputs) the fit was fitted to (the `x` of [associate()] and
#'     [plot_samples()]: here `x` is the fit), found and matched to the
#'     columns as there; `col` then gives the colours of the levels or of
#'     the scale, as in [plot_samples()].}
#'   \item{`"features"`}{The features (rows) of one input that weigh most in
#'     one component: the `top` largest
#'     \eqn{|\sigma_{i,k} u_{i,k}|}{|sigma[i,k] u[i,k]|}, the coefficients of
#'     \eqn{v_k}{v_k} in the rows of \eqn{D_i}{D_i}. Rows without a name are
#'     labelled by their number. Needs the \eqn{U_i}{U_i} (a fit with
#'     `u = TRUE`). Where the input carries none of the component (its
#'     column of \eqn{U_i}{U_i} is `NA`, its \eqn{\sigma_{i,k}}{sigma[i,k]}
#'     below the fit's tolerance), the plot says so and draws no bars.}
#' }
#'
#' @param x An object of class `"hogsvd"` from [hogsvd()].
#' @param type The view: `"shares"` (the default), `"explained"`, `"values"`,
#'   `"patterns"` or `"features"`.
#' @param components Which components to draw: indices, names (such as `"C1"`) or a logical vector.
#'   For `"features"`, a single component (by default the first).
#' @param input For `"features"`, the input, by name or position (by
#'   default the first).
#' @param top For `"features"`, how many features to show.
#' @param col Colours: of the share scale (`"shares"`; its first half spans
#'   shares 0 to \eqn{1/N}{1/N}, its second half \eqn{1/N}{1/N} to 1), of
#'   the fractions explained from 0 to the largest (`"explained"`), of
#'   the subspaces common, isolated and mixed (`"values"`), of the
#'   components (`"patterns"`), or of positive and negative coefficients
#'   (`"features"`). `NULL` for the defaults.
#' @param legend Whether to add a legend (`TRUE` or `FALSE`). Small panels
#'   of patterns are titled by their component instead.
#' @param main,xlab,ylab Title and axis labels; `NULL` for the view's own.
#' @param ... For `"patterns"`, `by`, `annotations` and `data` (see above);
#'   further graphical parameters, passed on to the function that
#'   draws the view ([graphics::image()], [graphics::plot.default()],
#'   [graphics::matplot()] or [graphics::barplot()]).
#'
#' @return `x`, invisibly.
#' @seealso [summary.hogsvd()] and [as.data.frame.hogsvd()] for the numbers
#'   behind the shares, fractions explained and eigenvalues.
#' @importFrom graphics abline axis barplot image layout lcm legend matplot mtext par
#'   plot.default plot.new plot.window points polygon rect segments strwidth text title
#' @importFrom grDevices hcl.colors n2mfrow palette.colors
#' @export
#' @examples
#' set.seed(2)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D)
#' plot(fit)
#' plot(fit, "explained")
#' plot(fit, "values")
#' plot(fit, "patterns", components = 1:2)
#' plot(fit, "patterns", components = 1:2, by = "group",
#'      annotations = data.frame(group = c("x", "y", "y")))
#' plot(fit, "features", components = 1, input = "b", top = 10)
plot.hogsvd <- function(x, type = "shares", components = NULL, input = 1L, top = 20L,
                        col = NULL, legend = TRUE, main = NULL, xlab = NULL, ylab = NULL, ...) {
  views <- list(shares = plot_shares, explained = plot_explained, values = plot_values,
                patterns = plot_patterns, features = plot_features)
  check_choice(type, "type", names(views))
  check_flag(legend, "legend")
  labels <- list(main = main, xlab = xlab, ylab = ylab)
  views[[type]](x, components = components, input = input, top = top, col = col,
                legend = legend, labels = labels, ...)
  invisible(x)
}

# The colours that mark the subspaces, the same in every view.
subspace_colours <- c(common = "#0072B2", isolated = "#D55E00", mixed = "grey55")

subspace_of <- function(x) {
  ifelse(x$common, "common", ifelse(is.na(x$isolated), "mixed", "isolated"))
}

# Breaks of the share scale for N inputs and m colours: the first half of
# the colours spans 0 to 1/N, the second 1/N to 1.
share_breaks <- function(N, m) {
  below <- m %/% 2L
  c(seq(0, 1 / N, length.out = below + 1L), seq(1 / N, 1, length.out = m - below + 1L)[-1L])
}

# The colour of each share on that scale.
share_colour <- function(share, N, col) {
  col[findInterval(share, share_breaks(N, length(col)), all.inside = TRUE)]
}

plot_shares <- function(x, components, input, top, col, legend, labels, ...) {
  k <- pick_named(names(x$values), components)
  N <- nrow(x$share)
  col <- col %||% hcl.colors(50L, "PRGn")
  keys <- c("share 0", sprintf("share %s = 1/N (equal)", format(1 / N, digits = 3L)), "share 1")
  heat_strip(x, x$share[, k, drop = FALSE], k, col, share_breaks(N, length(col)), keys,
             share_colour(c(0, 1 / N, 1), N, col), legend,
             view_labels(labels, "Share of each input per component", "Component", ""), ...)
}

# The fractions explained run from 0 to the largest shown: most are small, so
# that a scale up to 1 would leave them all pale.
plot_explained <- function(x, components, input, top, col, legend, labels, ...) {
  k <- pick_named(names(x$values), components)
  explained <- x$explained[, k, drop = FALSE]
  largest <- max(explained)
  if (largest == 0) largest <- 1
  col <- col %||% hcl.colors(50L, "YlGnBu", rev = TRUE)
  breaks <- seq(0, largest, length.out = length(col) + 1L)
  keys <- sprintf("explained %s", c("0", format(largest / 2, digits = 3L),
                                    sprintf("%s (largest)", format(largest, digits = 3L))))
  fills <- col[findInterval(c(0, 0.5, 1) * largest, breaks, all.inside = TRUE)]
  heat_strip(x, explained, k, col, breaks, keys, fills, legend,
             view_labels(labels, "Fraction of each input's sum of squares per component",
                         "Component", ""), ...)
}

# A heat strip of `values` (inputs by the components `k`) on the colours
# `col` between `breaks`, input 1 at the top, with a band above it marking
# the common and isolated components when there are any (it stays readable
# for hundreds of components). The legend shows `keys` filled with `fills`,
# and the marks that are shown. Returns the breaks and the keys.
heat_strip <- function(x, values, k, col, breaks, keys, fills, legend, lab, ...) {
  N <- nrow(values)
  K <- length(k)
  kind <- subspace_of(x)[k]
  marked <- which(kind != "mixed")
  strip <- length(marked) > 0L # the band of marks, only when there is one to show
  names <- c(rownames(values), if (strip) "subspace")
  marks <- intersect(c("common", "isolated"), kind)
  keys <- c(keys, marks)
  old <- par(mar = c(5, max(4, text_margin(names, 1.5)), 4,
                     if (legend) text_margin(keys, 3) else 2) + 0.1)
  on.exit(par(old))
  image(seq_len(K), seq_len(N), t(values)[, N:1, drop = FALSE], col = col, breaks = breaks,
        ylim = c(0.5, N + if (strip) 1.1 else 0.5), axes = FALSE, main = lab$main,
        xlab = lab$xlab, ylab = lab$ylab, ...)
  if (strip) {
    rect(marked - 0.5, N + 0.6, marked + 0.5, N + 1.05, border = NA,
         col = subspace_colours[kind[marked]])
  }
  at <- index_ticks(seq_len(K))
  axis(1, at = at, labels = if (K <= 30L) colnames(values) else k[at], las = if (K <= 30L) 2 else 1)
  axis(2, at = c(N:1, if (strip) N + 0.825), labels = names, las = 1, tick = FALSE)
  if (legend) {
    usr <- par("usr")
    legend(usr[2L], usr[4L], legend = keys, fill = c(fills, subspace_colours[marks]),
           border = "grey40", bty = "n", xpd = NA, y.intersp = 1.3)
  }
  invisible(list(breaks = breaks, keys = keys))
}

plot_values <- function(x, components, input, top, col, legend, labels, ...) {
  k <- pick_named(names(x$values), components)
  values <- x$values[k]
  col <- rep_len(col %||% subspace_colours, 3L)
  names(col) <- names(subspace_colours)
  kind <- subspace_of(x)[k]
  lmax <- x$lambda_max
  limits <- range(values, 1, if (is.finite(lmax)) lmax)
  # Rounding can take an eigenvalue of the classic route to or below 0.
  logy <- all(limits > 0)
  if (logy) limits <- log_limits(limits)
  lab <- view_labels(labels, "Eigenvalues", "Component",
                     if (logy) "lambda (log scale)" else "lambda")
  shown <- intersect(names(subspace_colours), kind)
  lines <- c("common (lambda = 1)",
             if (is.finite(lmax)) sprintf("isolated (lambda_max = %s)", format(lmax, digits = 4L)))
  old <- par(mar = c(5, 4, 4, if (legend) text_margin(c(shown, lines), 3) else 2) + 0.1)
  on.exit(par(old))
  plot.default(k, values, log = if (logy) "y" else "", ylim = limits, pch = 19,
               col = col[kind], xaxt = "n", yaxt = if (logy) "n" else "s", main = lab$main,
               xlab = lab$xlab, ylab = lab$ylab, ...)
  axis(1, at = index_ticks(k))
  if (logy) log_axis(2)
  abline(h = 1, lty = 2, col = col[["common"]])
  if (is.finite(lmax)) abline(h = lmax, lty = 3, col = col[["isolated"]])
  if (legend) {
    drawn <- length(lines)
    usr <- par("usr")
    legend(usr[2L], if (logy) 10^usr[4L] else usr[4L], legend = c(shown, lines),
           pch = c(rep(19, length(shown)), rep(NA, drawn)),
           lty = c(rep(NA, length(shown)), c(2, 3)[seq_len(drawn)]),
           col = c(col[shown], col[c("common", "isolated")][seq_len(drawn)]),
           bty = "n", xpd = NA)
  }
}

plot_patterns <- function(x, components, input, top, col, legend, labels, by = NULL,
                          annotations = NULL, data = NULL, ...) {
  common <- which(x$common)
  first <- utils::head(if (length(common)) common else seq_along(x$values), 4L)
  k <- pick_named(names(x$values), components, default = first)
  v <- x$v[, k, drop = FALSE]
  if (!is.null(by)) return(patterns_by(x, v, by, annotations, data, col, legend, labels, ...))
  K <- length(k)
  col <- rep_len(col %||% palette.colors(4L, "Okabe-Ito"), K)
  lab <- view_labels(labels, "Shared patterns v_k across the columns", "Column", "v_k")
  if (K > 4L) {
    margin <- column_margin(v)
    return(pattern_panels(v, lab, function(j) pattern_line(v, j, col[j], lab, margin, ...), margin))
  }
  margin <- column_margin(v)
  old <- par(mar = c(margin, 4, 4, if (legend) 7 else 2) + 0.1)
  on.exit(par(old))
  lty <- rep_len(seq_len(4L), K)
  pch <- rep_len(c(19, 17, 15, 18), K)
  matplot(seq_len(nrow(v)), v, type = if (nrow(v) <= 50L) "b" else "l", pch = pch, lty = lty,
          col = col, xaxt = "n", main = lab$main, xlab = "", ylab = lab$ylab, ...)
  abline(h = 0, col = "grey70")
  column_axis(v, lab$xlab, margin)
  if (legend) {
    usr <- par("usr")
    legend(usr[2L], usr[4L], legend = colnames(v), col = col, pch = pch, lty = lty, bty = "n",
           xpd = NA, title = "Component")
  }
}

plot_features <- function(x, components, input, top, col, legend, labels, ...) {
  check_fit(x, "x", u = TRUE)
  k <- pick_named(names(x$values), components, default = 1L)
  if (length(k) != 1L) {
    argument_error("For `type = \"features\"`, `components` must select one component.")
  }
  i <- pick_inputs(rownames(x$sigma), input, "input")
  check_count(top, "top", 1)
  weight <- loadings_of(x, NULL, i, k)$loading
  comp <- colnames(x$sigma)[k]
  lab <- view_labels(labels, sprintf("Leading features of %s in %s", comp, i),
                     sprintf("sigma u: coefficient of v_%d in the row", k), "")
  # A whole NA column: the input carries none of the component.
  if (all(is.na(weight))) return(features_note(i, comp, lab))
  rows <- rownames(x$u[[i]]) %||% rep(NA_character_, length(weight))
  unnamed <- is.na(rows) | !nzchar(rows)
  rows[unnamed] <- sprintf("row %d", seq_along(weight))[unnamed]
  # Rows left out for missing values have no loading to draw.
  lead <- utils::head(order(abs(weight), decreasing = TRUE, na.last = NA), top)
  col <- rep_len(col %||% subspace_colours[c("common", "isolated")], 2L)
  old <- par(mar = c(5, max(4, text_margin(rows[lead], 1.5)), 4, 2) + 0.1)
  on.exit(par(old))
  shown <- rev(lead) # the largest at the top
  barplot(weight[shown], names.arg = rows[shown], horiz = TRUE, las = 1, border = NA,
          col = ifelse(weight[shown] >= 0, col[1L], col[2L]), main = lab$main,
          xlab = lab$xlab, ylab = lab$ylab, ...)
  abline(v = 0, col = "grey40")
  key <- NULL
  if (legend && any(weight[lead] < 0) && any(weight[lead] >= 0)) {
    # Above the bars, at the right, where no bar can hide it.
    usr <- par("usr")
    key <- legend(usr[2L], usr[4L], legend = c("positive", "negative"), fill = col,
                  border = NA, bty = "n", horiz = TRUE, xjust = 1, yjust = 0, xpd = NA,
                  cex = 0.9)$rect
  }
  invisible(list(bars = weight[shown], labels = rows[shown], key = key))
}

# No bars for a component an input carries none of, and why.
features_note <- function(i, comp, lab) {
  note <- paste0(carries_none(i, comp), ", so it has no leading features")
  plot.new()
  plot.window(c(0, 1), c(0, 1))
  title(main = lab$main, xlab = lab$xlab, ylab = lab$ylab)
  text(0.5, 0.5, paste(strwrap(note, 45L), collapse = "\n"))
  invisible(list(bars = numeric(0L), labels = character(0L), key = NULL, note = note))
}

# The panels of an assessment's plot: a row for the key; the eigenvalues
# across the whole width; the shares in one column, or in two when there are
# more than three. Returns the layout() matrix and the rows' heights.
assessment_layout <- function(lambda, shares) {
  cols <- if (shares > 3L) 2L else 1L
  rows <- ceiling(shares / cols)
  first <- 1L + lambda # the key is panel 1, the eigenvalues panel 2
  cells <- c(seq_len(shares) + first, rep(0L, rows * cols - shares))
  m <- rbind(rep(1L, cols), if (lambda) rep(2L, cols), matrix(cells, rows, cols, byrow = TRUE))
  list(matrix = m, heights = c(lcm(1.1), if (lambda) 1.6, rep(1, rows)))
}

# The key of an assessment's plot, in a row of its own above the panels: the
# classes, the null band with the eigenvalues, the equal share 1/N with the
# shares of N inputs (N NULL without them).
assessment_key <- function(col, lambda, N) {
  shares <- !is.null(N)
  keys <- c(names(col), if (lambda) "null band",
            if (shares) sprintf("equal share 1/N = %s", format(1 / N, digits = 3L)))
  old <- par(mar = c(0, 0, 0, 0))
  on.exit(par(old))
  plot.new()
  # In one line where it fits the device, else in two.
  key <- function(horiz, plot = TRUE) {
    legend("center", legend = keys, col = c(col, if (lambda) "grey88", if (shares) "grey40"),
           pch = c(rep(19, length(col)), if (lambda) 15, if (shares) NA),
           pt.cex = c(rep(1, length(col)), if (lambda) 2, if (shares) 1),
           lty = c(rep(0, length(col)), if (lambda) 0, if (shares) 2), horiz = horiz,
           ncol = if (horiz) 1L else ceiling(length(keys) / 2), bty = "n", cex = 0.85,
           text.width = if (horiz) strwidth(paste0(keys, "  "), cex = 0.85), plot = plot)
  }
  key(key(TRUE, plot = FALSE)$rect$w <= 1)
}

# Eigenvalues against the null band, at the components `k`.
lambda_panel <- function(tab, k, colour, cex) {
  limits <- log_limits(unlist(tab[c("lambda", "lambda_lower", "lambda_upper",
                                    "null_lower", "null_upper")]))
  plot.new()
  plot.window(range(k) + c(-0.5, 0.5), limits, log = "y")
  # Sorted by rank, the null band is that of the k-th largest eigenvalue.
  polygon(c(k, rev(k)), c(tab$null_lower, rev(tab$null_upper)), col = "grey88", border = NA)
  segments(k, tab$lambda_lower, k, tab$lambda_upper, col = colour)
  points(k, tab$lambda, pch = 19, cex = cex, col = colour)
  axis(1L, at = index_ticks(k))
  log_axis(2L, las = 1L)
  title(ylab = expression(lambda ~ "(log scale)"), main = "Eigenvalues against the null band")
}

# The shares of input `i` with their intervals, at the components `k`.
share_panel <- function(x, i, k, colour, cex) {
  plot.new()
  plot.window(range(k) + c(-0.5, 0.5), c(0, 1))
  abline(h = 1 / nrow(x$share), lty = 2, col = "grey40")
  segments(k, x$share_lower[i, k], k, x$share_upper[i, k], col = colour)
  points(k, x$share[i, k], pch = 19, cex = cex, col = colour)
  axis(1L, at = index_ticks(k))
  axis(2L, at = c(0, 0.5, 1), labels = c("0", "0.5", "1"), las = 1L)
  title(ylab = "share", main = sprintf("Share of %s", i))
}
