# Drawing parts the plots share: titles and labels, axes on a log or an
# index scale, margins for turned labels, and small panels of patterns.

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

# One small panel per pattern, on one scale, each drawn by `panel(j)`, with
# `margin` lines below them, `right` lines at the right for the key that
# `key()` draws.
pattern_panels <- function(v, lab, panel, margin, right = 0, key = NULL) {
  old <- par(mfrow = n2mfrow(ncol(v)), mar = c(margin, 3.5, 2, 1) + 0.1,
             oma = c(0, 0, 2.5, right), mgp = c(2.2, 0.7, 0))
  on.exit(par(old))
  for (j in seq_len(ncol(v))) panel(j)
  mtext(lab$main, side = 3L, outer = TRUE, line = 0.8, font = 2L, cex = 1.2)
  if (!is.null(key)) key()
}

# Pattern j across the columns, in colour `col`.
pattern_line <- function(v, j, col, lab, margin, type = if (nrow(v) <= 50L) "b" else "l", ...) {
  plot.default(seq_len(nrow(v)), v[, j], type = type, pch = 19, col = col, ylim = range(v),
               xaxt = "n", main = colnames(v)[j], xlab = "", ylab = lab$ylab, ...)
  abline(h = 0, col = "grey70")
  column_axis(v, lab$xlab, margin)
}
