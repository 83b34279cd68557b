#' Plot a higher-order GSVD
#'
#' Four views of a [hogsvd()] result, chosen with `type`:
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
#'   \item{`"values"`}{The eigenvalues \eqn{\lambda_k}{lambda_k} on a
#'     logarithmic scale, with the value 1 of the common components and the
#'     largest possible value `lambda_max` of isolated ones (infinite, so not
#'     drawn, for `weight = 0`), each component marked by its subspace.}
#'   \item{`"patterns"`}{The shared patterns \eqn{v_k}{v_k}, the columns of
#'     `v`, across the shared columns (samples or conditions) for the chosen
#'     components; by default the common components, or else the first
#'     ones, at most four. Up to four share one panel, told apart by colour,
#'     line type and symbol; more get one small panel each, on one scale.}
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
#' @param type The view: `"shares"` (the default), `"values"`, `"patterns"`
#'   or `"features"`.
#' @param components Which components to draw: indices, or a logical vector.
#'   For `"features"`, a single component (by default the first).
#' @param input For `"features"`, the input, by name or position (by
#'   default the first).
#' @param top For `"features"`, how many features to show.
#' @param col Colours: of the share scale (`"shares"`; its first half spans
#'   shares 0 to \eqn{1/N}{1/N}, its second half \eqn{1/N}{1/N} to 1), of
#'   the subspaces common, isolated and mixed (`"values"`), of the
#'   components (`"patterns"`), or of positive and negative coefficients
#'   (`"features"`). `NULL` for the defaults.
#' @param legend Whether to add a legend (`TRUE` or `FALSE`). Small panels
#'   of patterns are titled by their component instead.
#' @param main,xlab,ylab Title and axis labels; `NULL` for the view's own.
#' @param ... Further graphical parameters, passed on to the function that
#'   draws the view ([graphics::image()], [graphics::plot.default()],
#'   [graphics::matplot()] or [graphics::barplot()]).
#'
#' @return `x`, invisibly.
#' @seealso [summary.hogsvd()] and [as.data.frame.hogsvd()] for the numbers
#'   behind the shares and eigenvalues.
#' @importFrom graphics abline axis barplot image layout lcm legend matplot mtext par
#'   plot.default plot.new plot.window points polygon rect segments text title
#' @importFrom grDevices hcl.colors n2mfrow palette.colors
#' @export
#' @examples
#' set.seed(2)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D)
#' plot(fit)
#' plot(fit, "values")
#' plot(fit, "patterns", components = 1:2)
#' plot(fit, "features", components = 1, input = "b", top = 10)
plot.hogsvd <- function(x, type = "shares", components = NULL, input = 1L, top = 20L,
                        col = NULL, legend = TRUE, main = NULL, xlab = NULL, ylab = NULL, ...) {
  views <- list(shares = plot_shares, values = plot_values, patterns = plot_patterns,
                features = plot_features)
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

# Inputs by name or position among `inputs`, as names: one, or with `several`
# any number of different ones (all of them for NULL).
pick_inputs <- function(inputs, chosen, name, several = FALSE) {
  if (several && is.null(chosen)) return(inputs)
  i <- if (is.numeric(chosen)) inputs[chosen] else chosen
  ok <- is.character(i) && length(i) >= 1L && all(i %in% inputs) && !anyDuplicated(i) &&
    (several || length(i) == 1L)
  if (!ok) {
    argument_error(sprintf("`%s` must name or number %s among %s.", name,
                           if (several) "different inputs" else "one input",
                           toString(sprintf("\"%s\"", inputs))))
  }
  i
}

# A view's title and axis labels: the user's where given.
view_labels <- function(labels, main, xlab, ylab) {
  defaults <- list(main = main, xlab = xlab, ylab = ylab)
  given <- !vapply(labels, is.null, logical(1L))
  defaults[given] <- labels[given]
  defaults
}

# Axis positions for the items at `at` (increasing whole numbers): all of
# them when few; otherwise round ones between the first and the last, which
# are always shown so that the axis spans what is drawn.
index_ticks <- function(at) {
  if (length(at) <= 30L) return(at)
  ends <- range(at)
  inner <- pretty(ends)
  inner <- inner[inner > ends[1L] + diff(ends) / 20 & inner < ends[2L] - diff(ends) / 20]
  c(ends[1L], inner, ends[2L])
}

# Limits of a log axis for positive y: at least 5% either side of their
# middle, so that values all equal (all eigenvalues 1) still span an axis.
log_limits <- function(y) {
  limits <- range(y[y > 0], na.rm = TRUE)
  mid <- sqrt(prod(limits))
  c(min(limits[1L], mid / 1.05), max(limits[2L], mid * 1.05))
}

# Ticks of a log axis that reach both ends: 1-2-5 steps across up to two
# decades, 1-3 across a few, powers of ten beyond; plain pretty ones for a
# narrow range.
log_ticks <- function(limits) {
  e <- log10(limits)
  span <- diff(e)
  if (span < 0.7) {
    at <- pretty(limits)
  } else {
    steps <- if (span <= 2) c(1, 2, 5) else if (span <= 4) c(1, 3) else 1
    powers <- seq(floor(e[1L]), ceiling(e[2L]), by = max(1, ceiling(span / 8)))
    at <- c(outer(steps, 10^powers))
  }
  sort(at[at >= limits[1L] * (1 - 1e-9) & at <= limits[2L] * (1 + 1e-9)])
}

# A log axis ticked across the whole of the drawn range.
log_axis <- function(side, ...) {
  at <- log_ticks(10^par("usr")[if (side %% 2L == 0L) c(3L, 4L) else c(1L, 2L)])
  axis(side, at = at, labels = vapply(at, format, ""), ...)
}

# Margin lines that fit the longest of `text`, with `extra` lines beside it.
text_margin <- function(text, extra) {
  widths <- nchar(text, type = "width")
  0.5 * max(widths[!is.na(widths)], 0) + extra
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
  k <- pick_components(length(x$values), components)
  share <- x$share[, k, drop = FALSE]
  N <- nrow(share)
  K <- length(k)
  col <- col %||% hcl.colors(50L, "PRGn")
  kind <- subspace_of(x)[k]
  marked <- which(kind != "mixed")
  strip <- length(marked) > 0L # the band of marks, only when there is one to show
  names <- c(rownames(share), if (strip) "subspace")
  lab <- view_labels(labels, "Share of each input per component", "Component", "")
  keys <- c("share 0", sprintf("share %s = 1/N (equal)", format(1 / N, digits = 3L)), "share 1",
            intersect(c("common", "isolated"), kind))
  old <- par(mar = c(5, max(4, text_margin(names, 1.5)), 4,
                     if (legend) text_margin(keys, 3) else 2) + 0.1)
  on.exit(par(old))
  # Input 1 at the top; the band of marks above the inputs.
  image(seq_len(K), seq_len(N), t(share)[, N:1, drop = FALSE], col = col,
        breaks = share_breaks(N, length(col)), ylim = c(0.5, N + if (strip) 1.1 else 0.5),
        axes = FALSE, main = lab$main, xlab = lab$xlab, ylab = lab$ylab, ...)
  if (strip) {
    rect(marked - 0.5, N + 0.6, marked + 0.5, N + 1.05, border = NA,
         col = subspace_colours[kind[marked]])
  }
  at <- index_ticks(seq_len(K))
  axis(1, at = at, labels = if (K <= 30L) colnames(share) else k[at], las = if (K <= 30L) 2 else 1)
  axis(2, at = c(N:1, if (strip) N + 0.825), labels = names, las = 1, tick = FALSE)
  if (legend) {
    fills <- c(share_colour(c(0, 1 / N, 1), N, col), subspace_colours[keys[-seq_len(3L)]])
    usr <- par("usr")
    legend(usr[2L], usr[4L], legend = keys, fill = fills, border = "grey40", bty = "n",
           xpd = NA, y.intersp = 1.3)
  }
}

plot_values <- function(x, components, input, top, col, legend, labels, ...) {
  k <- pick_components(length(x$values), components)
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

# The shared columns along the x axis: their names, turned, when there are
# few, else their positions; `column_margin()` is the bottom margin that
# leaves room for them and the label below.
column_margin <- function(v) {
  if (is.null(rownames(v)) || nrow(v) > 30L) 5 else text_margin(rownames(v), 3)
}

column_axis <- function(v, xlab, margin) {
  n <- nrow(v)
  at <- index_ticks(seq_len(n))
  named <- !is.null(rownames(v)) && n <= 30L
  axis(1, at = at, labels = if (named) rownames(v) else at, las = if (named) 2 else 1)
  title(xlab = xlab, line = margin - 1.5)
}

plot_patterns <- function(x, components, input, top, col, legend, labels, ...) {
  common <- which(x$common)
  first <- utils::head(if (length(common)) common else seq_along(x$values), 4L)
  k <- pick_components(length(x$values), components, default = first)
  v <- x$v[, k, drop = FALSE]
  K <- length(k)
  col <- rep_len(col %||% palette.colors(4L, "Okabe-Ito"), K)
  lab <- view_labels(labels, "Shared patterns v_k across the columns", "Column", "v_k")
  if (K > 4L) return(pattern_panels(v, col, lab, ...))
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

# More than four patterns: one small panel each, on one scale.
pattern_panels <- function(v, col, lab, ...) {
  margin <- column_margin(v) - 1
  old <- par(mfrow = n2mfrow(ncol(v)), mar = c(margin, 3.5, 2, 1) + 0.1,
             oma = c(0, 0, 2.5, 0), mgp = c(2.2, 0.7, 0))
  on.exit(par(old))
  for (j in seq_len(ncol(v))) {
    plot.default(seq_len(nrow(v)), v[, j], type = if (nrow(v) <= 50L) "b" else "l", pch = 19,
                 col = col[j], ylim = range(v), xaxt = "n", main = colnames(v)[j], xlab = "",
                 ylab = lab$ylab, ...)
    abline(h = 0, col = "grey70")
    column_axis(v, lab$xlab, margin)
  }
  mtext(lab$main, side = 3L, outer = TRUE, line = 0.8, font = 2L, cex = 1.2)
}

plot_features <- function(x, components, input, top, col, legend, labels, ...) {
  check_fit(x, "x", u = TRUE)
  k <- pick_components(length(x$values), components, default = 1L)
  if (length(k) != 1L) {
    argument_error("For `type = \"features\"`, `components` must select one component.")
  }
  i <- pick_inputs(rownames(x$sigma), input, "input")
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 1) {
    argument_error("`top` must be a positive whole number.")
  }
  weight <- x$sigma[i, k] * as.vector(x$u[[i]][, k])
  comp <- colnames(x$sigma)[k]
  lab <- view_labels(labels, sprintf("Leading features of %s in %s", comp, i),
                     sprintf("sigma u: coefficient of v_%d in the row", k), "")
  # A whole NA column: the input carries none of the component.
  if (all(is.na(weight))) return(features_note(i, comp, lab))
  rows <- rownames(x$u[[i]]) %||% rep(NA_character_, length(weight))
  unnamed <- is.na(rows) | !nzchar(rows)
  rows[unnamed] <- sprintf("row %d", seq_along(weight))[unnamed]
  lead <- utils::head(order(abs(weight), decreasing = TRUE), top)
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
  note <- sprintf(paste0("Input %s carries none of component %s (sigma below the fit's ",
                         "tolerance), so it has no leading features"), i, comp)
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
  legend("center", legend = keys, col = c(col, if (lambda) "grey88", if (shares) "grey40"),
         pch = c(rep(19, length(col)), if (lambda) 15, if (shares) NA),
         pt.cex = c(rep(1, length(col)), if (lambda) 2, if (shares) 1),
         lty = c(rep(0, length(col)), if (lambda) 0, if (shares) 2), horiz = TRUE, bty = "n", cex = 0.9)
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
