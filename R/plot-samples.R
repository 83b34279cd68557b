# The samples' side of the plots: their scores coloured by a covariate of
# their annotations, and the keys of those colours (also used by the
# patterns view, plot(fit, "patterns", by = )).

#' Sample scores of two components, coloured by a covariate
#'
#' Each shared column (sample) as a point at its values in the patterns
#' \eqn{v_j}{v_j} and \eqn{v_k}{v_k} of two components, coloured by one
#' covariate of the samples' annotations: a colour per level for a factor
#' (or a character or logical covariate), a scale from its smallest to its
#' largest value for a numeric one. Samples missing the covariate are drawn
#' as open grey circles and counted in the key. The same colours group the
#' patterns of `plot(fit, "patterns", by = )` ([plot.hogsvd()]).
#'
#' @inheritParams associate
#' @param components The two components, by position or name.
#' @param by The covariate, a column of the annotations by name or
#'   position; `NULL` for none.
#' @param col Colours of the levels of a factor, or of the scale of a
#'   numeric covariate; `NULL` for the defaults.
#' @param legend Whether to add the key: the levels with their numbers of
#'   samples, or the numeric scale; and the number of samples missing the
#'   covariate.
#' @param main Title; `NULL` for the default.
#' @param ... Further graphical parameters for [graphics::plot.default()].
#' @return Invisibly, the points drawn: `scores`, the two columns of `v`,
#'   and `col`, the colour of each sample.
#' @seealso [associate()] for the tests behind a choice of components.
#' @importFrom graphics boxplot grconvertX grconvertY lines
#' @export
#' @examples
#' set.seed(8)
#' group <- factor(rep(c("ctrl", "treated"), each = 6))
#' D <- list(a = matrix(rnorm(240), 20, 12), b = matrix(rnorm(180), 15, 12))
#' D$a[1:5, group == "treated"] <- D$a[1:5, group == "treated"] + 3
#' fit <- hogsvd(D)
#' plot_samples(fit, c(1, 2), by = "group", annotations = data.frame(group = group))
plot_samples <- function(object, components = c(1L, 2L), by = NULL, annotations = NULL, x = NULL,
                         col = NULL, legend = TRUE, main = NULL, ...) {
  check_fit(object)
  k <- pick_named(names(object$values), components)
  if (length(k) != 2L) argument_error("`components` must select two components.")
  check_flag(legend, "legend")
  y <- if (!is.null(by)) covariate_by(sample_annotations(object, annotations, x), by)
  colours <- sample_colours(y, col)
  keyed <- legend && !is.null(y)
  v <- object$v[, k]
  point <- rep_len(colours$point, nrow(v))
  old <- par(mar = c(5, 4, 4, if (keyed) key_lines(colours, names(y)) else 2) + 0.1)
  on.exit(par(old))
  plot.default(v[, 1L], v[, 2L], pch = ifelse(colours$absent, 1, 19), col = point,
               xlab = colnames(v)[1L], ylab = colnames(v)[2L],
               main = main %||% sprintf("Samples in %s and %s", colnames(v)[1L], colnames(v)[2L]), ...)
  abline(h = 0, v = 0, col = "grey80")
  if (keyed) sample_key(colours, names(y))
  invisible(list(scores = v, col = point))
}

# Covariate `by` (a name or position) of the annotations, as a one-column
# data frame so that its name travels with it.
covariate_by <- function(annotations, by) {
  j <- if (is.character(by)) match(by, names(annotations)) else by
  ok <- length(by) == 1L && is_whole(j) && j >= 1 && j <= ncol(annotations)
  if (!ok) {
    argument_error(sprintf("`by` must name or number one covariate among %s.",
                           toString(sprintf("\"%s\"", utils::head(names(annotations), 10L)))))
  }
  annotations[, j, drop = FALSE]
}

# The colour of a sample missing the covariate; no default colour of a level.
missing_grey <- "grey60"

# A colour per sample (grey where `absent`, the covariate missing) and what
# the key shows: the levels of a factor (`group`) with their colours and
# counts, or the colours and range of a numeric scale.
sample_colours <- function(y, col) {
  if (is.null(y)) return(list(point = "black", absent = FALSE))
  y <- y[[1L]]
  absent <- is.na(y)
  out <- list(absent = absent, missing = sum(absent))
  if (is.numeric(y) && !is.factor(y)) {
    col <- col %||% hcl.colors(64L, "viridis")
    range <- if (all(absent)) numeric(0L) else range(y, na.rm = TRUE)
    at <- 1L + floor((length(col) - 1) * (y - range[1L]) / max(diff(range), 1e-300))
    # A constant covariate has one colour and one value on its key.
    marks <- if (length(range)) unique(seq(range[1L], range[2L], length.out = 3L)) else numeric(0L)
    return(c(out, list(kind = "numeric", point = ifelse(absent, missing_grey, col[at]),
                       scale = if (length(marks) == 1L) col[1L] else col, marks = marks)))
  }
  g <- factor(y)
  col <- unname(rep_len(col %||% level_palette(nlevels(g)), nlevels(g)))
  c(out, list(kind = "factor", group = g, point = ifelse(absent, missing_grey, col[as.integer(g)]),
              key = levels(g), key_col = col, count = as.vector(table(g))))
}

# Colours for L levels: Okabe and Ito's without its grey, else a wider set.
level_palette <- function(L) {
  if (L <= 8L) palette.colors(max(1L, L), "Okabe-Ito") else hcl.colors(L, "Dark 3")
}

# The key's lines of text: levels with their counts, or the scale's ends and
# middle; and the count of samples missing the covariate.
key_labels <- function(colours) {
  missing <- if (colours$missing) sprintf("missing (%d)", colours$missing)
  if (colours$kind == "factor") return(c(sprintf("%s (%d)", colours$key, colours$count), missing))
  c(format(signif(colours$marks, 3L)), missing)
}

# Margin lines the key needs at the right.
key_lines <- function(colours, title) text_margin(c(title, key_labels(colours)), 3)

# The key at the right of the device, in the last `key_lines()` of the
# margin, its top level with the top of the (first row's) plot region.
sample_key <- function(colours, title) {
  line <- par("csi")
  x <- grconvertX(par("din")[1L] - (par("oma")[4L] + par("mar")[4L] - 0.5) * line, "inches", "user")
  y <- grconvertY(par("din")[2L] - (par("oma")[3L] + par("mar")[3L]) * line, "inches", "user")
  labels <- key_labels(colours)
  missing <- colours$missing > 0L
  if (colours$kind == "factor") {
    legend(x, y, legend = labels, col = c(colours$key_col, if (missing) missing_grey),
           pch = c(rep(19, length(colours$key)), if (missing) 1), title = title,
           title.adj = 0, bty = "n", xpd = NA)
    return(invisible())
  }
  cxy <- par("cxy")
  text(x, y, title, adj = c(0, 1), xpd = NA)
  marks <- length(colours$marks)
  below <- y - 1.5 * cxy[2L] # where the count of missing samples goes
  if (marks) {
    scale <- colours$scale
    edges <- seq(y - 7 * cxy[2L], y - 1.5 * cxy[2L], length.out = length(scale) + 1L)
    rect(x, edges[-length(edges)], x + 1.2 * cxy[1L], edges[-1L], col = scale, border = NA, xpd = NA)
    at <- if (marks == 1L) mean(range(edges)) else seq(edges[1L], edges[length(edges)], length.out = marks)
    text(x + 1.6 * cxy[1L], at, labels[seq_len(marks)], adj = c(0, 0.5), cex = 0.8, xpd = NA)
    below <- edges[1L] - 1.2 * cxy[2L]
  }
  if (missing) {
    points(x + 0.6 * cxy[1L], below, pch = 1, col = missing_grey, xpd = NA)
    text(x + 1.6 * cxy[1L], below, labels[marks + 1L], adj = c(0, 0.5), cex = 0.8, xpd = NA)
  }
}

# plot(fit, "patterns", by = ): a panel per component, its samples grouped by
# the levels of a factor (a box per level, the points over it) or coloured
# along the scale of a numeric covariate, in column order. Returns the values
# drawn, each sample's group (its level or "missing") and colour.
patterns_by <- function(fit, v, by, annotations, data, col, legend, labels, ...) {
  y <- covariate_by(sample_annotations(fit, annotations, data, "data"), by)
  colours <- sample_colours(y, col)
  grouped <- colours$kind == "factor"
  lab <- view_labels(labels, sprintf("Shared patterns v_k by %s", names(y)),
                     if (grouped) names(y) else "Column", "v_k")
  pch <- ifelse(colours$absent, 1, 19)
  cex <- if (nrow(v) > 100L) 0.6 else if (nrow(v) > 30L) 0.8 else 1
  group <- if (grouped) ifelse(colours$absent, "missing", as.character(colours$group))
  if (grouped) {
    shown <- c(colours$key, if (colours$missing) "missing")
    turned <- max(nchar(shown, type = "width")) * length(shown) * n2mfrow(ncol(v))[2L] > 40
    margin <- if (turned) text_margin(shown, 2) else 4
    panel <- function(j) {
      level_panel(v[, j], colours, shown, range(v), colnames(v)[j], lab$ylab, pch, cex, ...)
      axis(1, at = seq_along(shown), labels = shown, las = if (turned) 2 else 1)
      title(xlab = lab$xlab, line = margin - 1.5)
    }
  } else {
    margin <- column_margin(v)
    panel <- function(j) {
      pattern_line(v, j, "grey75", lab, margin, type = "l", ...)
      points(seq_len(nrow(v)), v[, j], pch = pch, col = colours$point, cex = cex)
    }
  }
  pattern_panels(v, lab, panel, margin, if (legend) key_lines(colours, names(y)) else 0,
                 if (legend) function() sample_key(colours, names(y)))
  invisible(list(values = v, group = group, col = colours$point))
}

# One pattern's values by level: a box per level, the samples over it spread
# sideways (evenly, without random numbers), those missing the level at the
# right in grey.
level_panel <- function(values, colours, shown, ylim, main, ylab, pch, cex, ...) {
  at <- ifelse(colours$absent, length(shown), as.integer(colours$group))
  offset <- stats::ave(at, at, FUN = function(a) ((seq_along(a) * 0.618034) %% 1 - 0.5) * 0.4)
  plot.default(at, values, type = "n", xlim = c(0.5, length(shown) + 0.5), ylim = ylim,
               xaxt = "n", main = main, xlab = "", ylab = ylab, ...)
  abline(h = 0, col = "grey85")
  if (!all(colours$absent)) { # boxplot() draws no levels without a sample
    boxplot(split(values, colours$group), at = seq_along(colours$key), border = colours$key_col,
            add = TRUE, axes = FALSE, outline = FALSE, boxwex = 0.6, col = NA)
  }
  points(at + offset, values, pch = pch, col = colours$point, cex = cex)
}
