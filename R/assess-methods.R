#' Methods for assessments of a higher-order GSVD
#'
#' `print()` and `summary()` lead with a headline, such as `12 components: 2
#' common, 3 specific (a: 2, a+b: 1), 6 noise, 1 undetermined; 6 carry
#' signal.` (the last count is of the components that are not noise).
#' `print()` says which components are common, specific to which inputs,
#' noise or undetermined; `summary()` gives the table of each component
#' (eigenvalue with its interval and null band, adjusted p-value, stability,
#' class, the shares with their intervals, and the fraction of each input's
#' sum of squares, marked `*` where the component is present in that input
#' above noise); `as.data.frame()` has one row per
#' component and input; `plot()` draws the eigenvalues against the null band
#' and the shares with their intervals, one panel per input, readable for
#' hundreds of components.
#'
#' @param x,object An object of class `"hogsvd_assessment"` from
#'   [assess()] (for `print.summary.hogsvd_assessment()`, one from
#'   `summary()`).
#' @param digits Significant digits to print.
#' @param max Most components `print()` of a summary shows.
#' @param which What to plot: `"lambda"` (eigenvalues against the null
#'   band), `"shares"` (shares with their intervals) or both.
#' @param components The components to plot: indices, names (such as `"C1"`) or a logical vector.
#' @param col Colours of the classes common, specific, undetermined and noise.
#' @param row.names,optional Ignored (for the generic).
#' @param ... Ignored.
#'
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.hogsvd_assessment"` (a list with the `table`, one row
#'   per component; the shares `share`, `share_lower` and `share_upper`,
#'   components \eqn{\times}{x} inputs; `explained` and `present`, likewise;
#'   and the settings); `as.data.frame()` a data frame with
#'   columns `component`, `input`, `share`, `share_lower`, `share_upper`,
#'   `share_lower_adj`, `share_upper_adj`, `explained`, `explained_lower`,
#'   `explained_upper`, `along`, `noise_p_adjusted`, `present`, `carries` (of the
#'   component in the input), and the component's `lambda`,
#'   `lambda_lower`, `lambda_upper`, `group`, `split`, `resolved`, `null_lower`, `null_upper`,
#'   `p_value`, `p_adjusted`, `stability`, `angle`, `class`, `specific_to` and
#'   `signal_in`.
#' @name assess-methods
#' @examples
#' set.seed(1)
#' x <- list(a = matrix(rnorm(600), 200, 3), b = matrix(rnorm(450), 150, 3))
#' x$a[, 1] <- 3 * x$a[, 1] # the first column is stronger in a
#' a <- assess(hogsvd(x, scale = "rows"), x, B = 50, null = 50, noise = 40, seed = 2)
#' summary(a)
#' plot(a)
NULL

#' @rdname assess-methods
#' @export
print.hogsvd_assessment <- function(x, ...) {
  tab <- x$table
  cat(assessment_headline(tab), "\n", sep = "")
  cat(sprintf("Assessment of a higher-order GSVD of %d inputs with %d components\n",
              length(x$rows), nrow(tab)))
  cat(sprintf("%d bootstrap, %d null and %d noise replicates, level %g, scale \"%s\", seed %d\n",
              x$B, x$null, x$noise, x$level, x$scaling, as.integer(x$seed)))
  if (any(x$failed > 0)) {
    cat(sprintf("Left out for lost rank: %d bootstrap, %d null, %d noise, %d Gaussian replicates\n",
                x$failed[["bootstrap"]], x$failed[["null"]], x$failed[["noise"]], x$failed[["gaussian"]]))
  }
  cat(sprintf("Beyond the null (adjusted p <= %g): %s\n", 1 - x$level,
              index_ranges(which(tab$p_adjusted <= 1 - x$level))))
  cat(sprintf("Common: %s\n", index_ranges(which(tab$class == "common"))))
  spec <- which(tab$class == "specific")
  if (length(spec)) {
    per <- split(spec, factor(tab$specific_to[spec], levels = unique(tab$specific_to[spec])))
    for (s in names(per)) cat(sprintf("Specific to %s: %s\n", s, index_ranges(per[[s]])))
  } else {
    cat("Specific: none\n")
  }
  cat(sprintf("Noise: %s\n", index_ranges(which(tab$class == "noise"))))
  cat(sprintf("Undetermined: %s\n", index_ranges(which(tab$class == "undetermined"))))
  if (!all(tab$resolved)) {
    cat(sprintf("Unresolved (members of a group whose shares differ): %s\n",
                index_ranges(which(!tab$resolved))))
  }
  if (any(tab$split)) {
    cat(sprintf("Split by their inputs (eigenvalues and v the data do not pin down; their patterns in $v): %s\n",
                index_ranges(which(tab$split))))
  }
  invisible(x)
}

# The line a user writes down: "12 components: 2 common, 3 specific (a: 2,
# a+b: 1), 6 noise, 1 undetermined; 6 carry signal."
assessment_headline <- function(tab) {
  count <- function(cls) sum(tab$class == cls)
  to <- tab$specific_to[tab$class == "specific"]
  per <- table(factor(to, levels = unique(to)))
  spec <- if (length(per)) sprintf(" (%s)", paste(names(per), per, sep = ": ", collapse = ", ")) else ""
  signal <- sum(tab$class != "noise")
  sprintf("%d components: %d common, %d specific%s, %d noise, %d undetermined; %d %s signal.",
          nrow(tab), count("common"), count("specific"), spec, count("noise"), count("undetermined"),
          signal, if (signal == 1L) "carries" else "carry")
}

# "1-3, 7, 9-12"
index_ranges <- function(k) {
  if (length(k) == 0L) return("none")
  runs <- split(k, cumsum(c(TRUE, diff(k) != 1L)))
  paste(vapply(runs, function(r) {
    if (length(r) == 1L) as.character(r) else sprintf("%d-%d", r[1L], r[length(r)])
  }, ""), collapse = ", ")
}

#' @rdname assess-methods
#' @export
summary.hogsvd_assessment <- function(object, ...) {
  # The shares in matrices of their own: an input may be named like a column
  # of the table.
  structure(list(table = object$table, share = t(object$share), share_lower = t(object$share_lower),
                 share_upper = t(object$share_upper), explained = t(object$explained),
                 present = t(object$present), level = object$level, B = object$B,
                 null = object$null, noise = object$noise, scaling = object$scaling,
                 inputs = rownames(object$share)),
            class = "summary.hogsvd_assessment")
}

#' @rdname assess-methods
#' @export
print.summary.hogsvd_assessment <- function(x, digits = 3L, max = 30L, ...) {
  check_count(digits, "digits", 1L)
  check_count(max, "max", 1L)
  tab <- x$table
  cat(assessment_headline(tab), "\n", sep = "")
  cat(sprintf(paste0("Assessment: %d components, %d bootstrap, %d null and %d noise replicates, ",
                     "level %g, scale \"%s\"\n"), nrow(tab), x$B, x$null, x$noise, x$level, x$scaling))
  # Significant digits, without the bare point "#" leaves after a whole number.
  f <- function(v) sub("\\.$", "", formatC(v, digits = digits, format = "fg", flag = "#"))
  show <- data.frame(
    lambda = sprintf("%s [%s, %s]", f(tab$lambda), f(tab$lambda_lower), f(tab$lambda_upper)),
    null = sprintf("[%s, %s]", f(tab$null_lower), f(tab$null_upper)),
    p_adj = format.pval(tab$p_adjusted, digits = 2L),
    group = tab$group, cos = round(tab$stability, 3L),
    class = ifelse(tab$class == "specific", paste("specific:", tab$specific_to),
                   ifelse(tab$resolved | tab$class != "undetermined", tab$class, "unresolved")),
    row.names = tab$component, check.names = FALSE, stringsAsFactors = FALSE)
  shares <- sprintf("%.2f [%.2f, %.2f]", x$share, x$share_lower, x$share_upper)
  shares <- matrix(shares, nrow(tab), dimnames = list(NULL, paste("share", x$inputs)))
  # The fraction of each input's sum of squares, "*" where present above noise.
  explained <- sprintf("%.2f%s", x$explained, ifelse(x$present, "*", " "))
  explained <- matrix(explained, nrow(tab), dimnames = list(NULL, paste("expl", x$inputs)))
  show <- cbind(show, as.data.frame(shares, stringsAsFactors = FALSE, optional = TRUE),
                as.data.frame(explained, stringsAsFactors = FALSE, optional = TRUE))
  print(utils::head(show, max), right = FALSE)
  if (nrow(show) > max) {
    cat(sprintf("... %d more components: print(summary(a), max = Inf) or as.data.frame(a)\n",
                nrow(show) - max))
  }
  invisible(x)
}

#' @rdname assess-methods
#' @export
as.data.frame.hogsvd_assessment <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- x$table
  labels <- rownames(x$share)
  N <- length(labels)
  n <- nrow(tab)
  long <- data.frame(component = rep(tab$component, each = N),
                     input = rep(labels, times = n),
                     share = c(x$share), share_lower = c(x$share_lower),
                     share_upper = c(x$share_upper), share_lower_adj = c(x$share_lower_adj),
                     share_upper_adj = c(x$share_upper_adj), explained = c(x$explained),
                     explained_lower = c(x$explained_lower), explained_upper = c(x$explained_upper),
                     along = c(x$along), noise_p_adjusted = c(x$noise_p_adjusted),
                     present = c(x$present), carries = c(x$carries), stringsAsFactors = FALSE)
  cbind(long, tab[rep(seq_len(n), each = N), setdiff(names(tab), "component")],
        row.names = NULL)
}

#' @param inputs For `plot()`, the inputs that get a panel of shares, by
#'   name or position; `NULL` (the default) for all. More than three are laid
#'   out in two columns.
#' @rdname assess-methods
#' @export
plot.hogsvd_assessment <- function(x, which = c("lambda", "shares"),
                                   components = seq_len(nrow(x$table)), inputs = NULL,
                                   col = c(common = "#1B9E77", specific = "#D95F02",
                                           undetermined = "grey55", noise = "grey80"), ...) {
  check_choice(which, "which", c("lambda", "shares"), several = TRUE)
  k <- pick_named(x$table$component, components)
  chosen <- if ("shares" %in% which) pick_inputs(rownames(x$share), inputs, "inputs", TRUE)
  tab <- x$table[k, , drop = FALSE]
  colour <- col[match(tab$class, c("common", "specific", "undetermined", "noise"))]
  panels <- assessment_layout("lambda" %in% which, length(chosen))
  # Saving mfrow restores the caller's panels over the layout.
  old <- par(mfrow = par("mfrow"), mar = c(2, 4.5, 1.6, 1) + 0.1, oma = c(2.5, 0, 0, 0),
             mgp = c(2.4, 0.7, 0))
  on.exit(par(old))
  layout(panels$matrix, heights = panels$heights)
  assessment_key(col, "lambda" %in% which, if (length(chosen)) nrow(x$share))
  # Points and thin bars, no label per component: hundreds stay readable.
  cex <- if (length(k) > 60L) 0.45 else 0.8
  if ("lambda" %in% which) lambda_panel(tab, k, colour, cex)
  for (i in chosen) share_panel(x, i, k, colour, cex)
  mtext("Component", side = 1L, outer = TRUE, line = 1)
  invisible(x)
}
