#' Plot a higher-order GSVD
#'
#' Four views of a [hogsvd()] result, chosen with `type`:
#' \describe{
#'   \item{`"shares"`}{A heat strip of the share
#'     \eqn{\sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}{sigma[i,k]^2 / sum_j sigma[j,k]^2}
#'     of each input (rows) in each component (columns), from white (0) to
#'     black (1), with a band above it that marks the common components and
#'     those isolated to one input. It stays readable for hundreds of
#'     components; the legend lists only the marks that are shown.}
#'   \item{`"values"`}{The eigenvalues \eqn{\lambda_k}{lambda_k} on a
#'     logarithmic scale, with the value 1 of the common components and the
#'     largest possible value `lambda_max` of isolated ones (infinite, so not
#'     drawn, for `weight = 0`), each component marked by its subspace.}
#'   \item{`"patterns"`}{The shared patterns \eqn{v_k}{v_k}, the columns of
#'     `v`, across the shared columns (samples or conditions) for the chosen
#'     components; by default the common components, or else the first
#'     ones, at most four.}
#'   \item{`"features"`}{The features (rows) of one input that weigh most in
#'     one component: the `top` largest
#'     \eqn{|\sigma_{i,k} u_{i,k}|}{|sigma[i,k] u[i,k]|}, the coefficients of
#'     \eqn{v_k}{v_k} in the rows of \eqn{D_i}{D_i}. Needs the \eqn{U_i}{U_i}
#'     (a fit with `u = TRUE`).}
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
#' @param col Colours: of the share scale (`"shares"`), of the subspaces
#'   common, isolated and mixed (`"values"`), of the components
#'   (`"patterns"`), or of positive and negative coefficients
#'   (`"features"`). `NULL` for the defaults.
#' @param legend Whether to add a legend.
#' @param main,xlab,ylab Title and axis labels; `NULL` for the view's own.
#' @param ... Further graphical parameters, passed on to the function that
#'   draws the view ([graphics::image()], [graphics::plot.default()],
#'   [graphics::matplot()] or [graphics::barplot()]).
#'
#' @return `x`, invisibly.
#' @seealso [summary.hogsvd()] and [as.data.frame.hogsvd()] for the numbers
#'   behind the shares and eigenvalues.
#' @importFrom graphics abline axis barplot image legend matplot par plot.default rect
#' @importFrom grDevices hcl.colors
#' @export
#' @examples
#' set.seed(2)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D)
#' plot(fit)
#' plot(fit, "values")
#' plot(fit, "patterns", components = 1:2)
#' plot(fit, "features", components = 1, input = "b", top = 10)
plot.hogsvd <- function(x, type = c("shares", "values", "patterns", "features"),
                        components = NULL, input = 1L, top = 20L, col = NULL,
                        legend = TRUE, main = NULL, xlab = NULL, ylab = NULL, ...) {
  type <- match.arg(type)
  views <- list(shares = plot_shares, values = plot_values, patterns = plot_patterns,
                features = plot_features)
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

# Component indices from `components`, or `default` when it is NULL.
pick_components <- function(x, components, default = seq_along(x$values)) {
  n <- length(x$values)
  if (is.null(components)) return(default)
  k <- tryCatch(seq_len(n)[components], error = function(e) NA)
  if (length(k) == 0L || anyNA(k)) {
    argument_error(sprintf("`components` must select components among 1 to %d.", n))
  }
  k
}

# A view's title and axis labels: the user's where given.
view_labels <- function(labels, main, xlab, ylab) {
  defaults <- list(main = main, xlab = xlab, ylab = ylab)
  given <- !vapply(labels, is.null, logical(1L))
  defaults[given] <- labels[given]
  defaults
}

# Axis positions for k items: all of them when few, pretty ones otherwise.
item_ticks <- function(k) {
  if (k <= 30L) return(seq_len(k))
  at <- pretty(c(1, k))
  at[at >= 1 & at <= k]
}

plot_shares <- function(x, components, input, top, col, legend, labels, ...) {
  k <- pick_components(x, components)
  share <- x$share[, k, drop = FALSE]
  N <- nrow(share)
  K <- length(k)
  col <- col %||% hcl.colors(50L, "Grays", rev = TRUE)
  lab <- view_labels(labels, "Share of each input per component", "Component", "")
  old <- par(mar = c(5, max(4, 0.6 * max(nchar(c(rownames(share), "subspace"))) + 1.5), 4,
                     if (legend) 10 else 2) + 0.1)
  on.exit(par(old))
  # Input 1 at the top; the band of marks above the inputs.
  image(seq_len(K), seq_len(N), t(share)[, N:1, drop = FALSE], zlim = c(0, 1), col = col,
        ylim = c(0.5, N + 1.1), axes = FALSE, main = lab$main, xlab = lab$xlab,
        ylab = lab$ylab, ...)
  kind <- subspace_of(x)[k]
  marked <- which(kind != "mixed")
  if (length(marked)) {
    rect(marked - 0.5, N + 0.6, marked + 0.5, N + 1.05, border = NA,
         col = subspace_colours[kind[marked]])
  }
  at <- item_ticks(K)
  axis(1, at = at, labels = if (K <= 30L) colnames(share) else k[at], las = if (K <= 30L) 2 else 1)
  axis(2, at = c(N:1, N + 0.825), labels = c(rownames(share), "subspace"), las = 1, tick = FALSE)
  if (legend) {
    shown <- intersect(c("common", "isolated"), kind)
    keys <- c(sprintf("share %s", c("0", "0.5", "1")),
              shown)
    fills <- c(col[c(1L, ceiling(length(col) / 2), length(col))], subspace_colours[shown])
    usr <- par("usr")
    legend(usr[2L], usr[4L], legend = keys, fill = fills, border = "grey40", bty = "n",
           xpd = NA, y.intersp = 1.3)
  }
}

plot_values <- function(x, components, input, top, col, legend, labels, ...) {
  k <- pick_components(x, components)
  values <- x$values[k]
  col <- rep_len(col %||% subspace_colours, 3L)
  names(col) <- names(subspace_colours)
  kind <- subspace_of(x)[k]
  lmax <- x$lambda_max
  limits <- range(values, 1, if (is.finite(lmax)) lmax)
  # Rounding can take an eigenvalue of the classic route to or below 0.
  logy <- all(limits > 0)
  lab <- view_labels(labels, "Eigenvalues", "Component",
                     if (logy) "lambda (log scale)" else "lambda")
  old <- par(mar = c(5, 4, 4, if (legend) 9 else 4) + 0.1)
  on.exit(par(old))
  plot.default(k, values, log = if (logy) "y" else "", ylim = limits, pch = 19,
               col = col[kind], main = lab$main, xlab = lab$xlab, ylab = lab$ylab, ...)
  abline(h = 1, lty = 2, col = col[["common"]])
  if (is.finite(lmax)) abline(h = lmax, lty = 3, col = col[["isolated"]])
  if (legend) {
    shown <- intersect(names(subspace_colours), kind)
    drawn <- if (is.finite(lmax)) 2L else 1L # the lines at 1 and at lambda_max
    usr <- par("usr")
    legend(usr[2L], if (logy) 10^usr[4L] else usr[4L],
           legend = c(shown, c("1", "lambda_max")[seq_len(drawn)]),
           pch = c(rep(19, length(shown)), rep(NA, drawn)),
           lty = c(rep(NA, length(shown)), c(2, 3)[seq_len(drawn)]),
           col = c(col[shown], col[c("common", "isolated")][seq_len(drawn)]),
           bty = "n", xpd = NA)
  }
}

plot_patterns <- function(x, components, input, top, col, legend, labels, ...) {
  common <- which(x$common)
  first <- utils::head(if (length(common)) common else seq_along(x$values), 4L)
  k <- pick_components(x, components, default = first)
  v <- x$v[, k, drop = FALSE]
  n <- nrow(v)
  col <- rep_len(col %||% hcl.colors(max(length(k), 2L), "Dark 3"), length(k))
  lab <- view_labels(labels, "Shared patterns v_k across the columns", "Column", "v_k")
  old <- par(mar = c(5, 4, 4, if (legend) 7 else 2) + 0.1)
  on.exit(par(old))
  matplot(seq_len(n), v, type = if (n <= 50L) "b" else "l", pch = 19, lty = 1, col = col,
          xaxt = "n", main = lab$main, xlab = lab$xlab, ylab = lab$ylab, ...)
  abline(h = 0, col = "grey70")
  at <- item_ticks(n)
  named <- !is.null(rownames(v)) && n <= 30L
  axis(1, at = at, labels = if (named) rownames(v) else at, las = if (named) 2 else 1)
  if (legend) {
    usr <- par("usr")
    legend(usr[2L], usr[4L], legend = colnames(v), col = col, pch = 19, lty = 1, bty = "n",
           xpd = NA, title = "Component")
  }
}

plot_features <- function(x, components, input, top, col, legend, labels, ...) {
  if (is.null(x$u)) {
    argument_error("`x` was fitted with `u = FALSE`; use project() for the inputs' U.")
  }
  k <- pick_components(x, components, default = 1L)
  if (length(k) != 1L) {
    argument_error("For `type = \"features\"`, `components` must select one component.")
  }
  inputs <- rownames(x$sigma)
  i <- if (is.numeric(input) && length(input) == 1L) inputs[input] else input
  if (!is.character(i) || length(i) != 1L || !i %in% inputs) {
    argument_error(sprintf("`input` must name or number one input among %s.",
                           toString(sprintf("\"%s\"", inputs))))
  }
  if (!is.numeric(top) || length(top) != 1L || is.na(top) || top < 1) {
    argument_error("`top` must be a positive whole number.")
  }
  weight <- x$sigma[i, k] * x$u[[i]][, k]
  rows <- rownames(x$u[[i]]) %||% sprintf("row %d", seq_along(weight))
  lead <- utils::head(order(abs(weight), decreasing = TRUE), top)
  col <- rep_len(col %||% subspace_colours[c("common", "isolated")], 2L)
  comp <- colnames(x$sigma)[k]
  lab <- view_labels(labels, sprintf("Leading features of %s in %s", comp, i),
                     sprintf("sigma u: coefficient of v_%d in the row", k), "")
  old <- par(mar = c(5, max(4, 0.6 * max(nchar(rows[lead])) + 1.5), 4, 2) + 0.1)
  on.exit(par(old))
  shown <- rev(lead) # the largest at the top
  barplot(weight[shown], names.arg = rows[shown], horiz = TRUE, las = 1, border = NA,
          col = ifelse(weight[shown] >= 0, col[1L], col[2L]), main = lab$main,
          xlab = lab$xlab, ylab = lab$ylab, ...)
  abline(v = 0, col = "grey40")
  if (legend && any(weight[lead] < 0) && any(weight[lead] >= 0)) {
    legend("bottomright", legend = c("positive", "negative"), fill = col, border = NA,
           bty = "n")
  }
}
