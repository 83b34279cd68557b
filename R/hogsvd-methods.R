#' Methods for higher-order GSVD results
#'
#' `print()` gives a short overview and `summary()` a table with one row per
#' component (its eigenvalue, subspace and the share of each input) and one
#' of the fraction of each input's sum of squares that each component
#' explains (`explained` in [hogsvd()]); the same numbers in long form, one
#' row per component and input, come from [as.data.frame()][as.data.frame.hogsvd],
#' and [plot()][plot.hogsvd] draws them.
#'
#' @param x,object An object of class `"hogsvd"` from [hogsvd()] (for
#'   `print.summary.hogsvd()`, one from `summary()`).
#' @param digits Significant digits to print.
#' @param ... Ignored.
#'
#' @return `print()` returns `x` invisibly. `summary()` returns an
#'   object of class `"summary.hogsvd"`: a list with `table`, a data frame with
#'   columns `lambda`, `subspace` (`"common"`, `"isolated"` or `"mixed"`),
#'   `input` (the input an isolated component belongs to) and one share column
#'   per input, `explained`, a matrix of the fractions explained with one
#'   row per component and one column per input, and the settings `N`, `n`
#'   (the columns), `center`, `rows`, `weight`, `tol` and `lambda_max`.
#'
#' @name hogsvd-methods
#' @examples
#' set.seed(2)
#' D <- list(a = matrix(rnorm(60), 20, 3), b = matrix(rnorm(45), 15, 3))
#' fit <- hogsvd(D)
#' print(fit)
#' summary(fit)
NULL

#' @rdname hogsvd-methods
#' @export
print.hogsvd <- function(x, digits = 4L, ...) {
  check_count(digits, "digits", 1L)
  N <- nrow(x$sigma)
  n <- length(x$values)
  rows <- x$rows
  cat(sprintf("Higher-order GSVD of %d inputs with %d columns%s%s%s\n", N, nrow(x$v),
              if (isTRUE(x$center)) sprintf(", rows centred (%d components)", n) else "",
              if (x$weight > 0) sprintf(" (weight %g)", x$weight) else "",
              if (identical(x$method, "gram")) ", classic route" else ""))
  left_out <- ifelse(x$omitted > 0, sprintf(" (%d left out: missing values)", x$omitted), "")
  cat("Rows: ", paste0(sprintf("%s %d", names(rows), rows), left_out, collapse = ", "), "\n",
      sep = "")
  if (!identical(x$scaling, "none")) {
    cat(sprintf("Scaling: %s, inputs divided by %s\n", x$scaling,
                paste(sprintf("%s %s", names(x$scale), format(signif(x$scale, digits))),
                      collapse = ", ")))
  }
  shown <- utils::head(x$values, 10L)
  cat(paste(c("Eigenvalues:", format(signif(shown, digits)),
              if (n > length(shown)) sprintf("... (%d in all)", n)), collapse = " "), "\n", sep = "")
  cat(sprintf("Common components (|lambda - 1| <= %g): %s\n", x$tol,
              index_list(which(x$common))))
  iso <- x$isolated[!is.na(x$isolated)]
  cat("Isolated components: ", if (length(iso) == 0L) "none" else
    per_input_list(match(names(iso), names(x$values)), iso, names(rows)), "\n", sep = "")
  undefined <- which(!x$u_defined, arr.ind = TRUE)
  if (nrow(undefined)) {
    cat("Components an input carries nothing of (its U column NA): ",
        per_input_list(undefined[, "col"], names(rows)[undefined[, "row"]], names(rows)), "\n", sep = "")
  }
  invisible(x)
}

# "a: 1, 2; b: 3": the components `k` under the inputs `by` (one for each
# entry of k), inputs in the order `inputs`.
per_input_list <- function(k, by, inputs) {
  per <- split(k, factor(by, levels = inputs))
  per <- per[lengths(per) > 0L]
  paste(sprintf("%s: %s", names(per), vapply(per, index_list, "")), collapse = "; ")
}

index_list <- function(k) if (length(k) == 0L) "none" else paste(k, collapse = ", ")

#' @rdname hogsvd-methods
#' @export
summary.hogsvd <- function(object, ...) {
  subspace <- ifelse(object$common, "common",
                     ifelse(is.na(object$isolated), "mixed", "isolated"))
  table <- data.frame(lambda = unname(object$values), subspace = subspace,
                      input = unname(object$isolated), t(object$share),
                      row.names = names(object$values), check.names = FALSE,
                      stringsAsFactors = FALSE)
  structure(list(table = table, explained = t(object$explained), N = nrow(object$sigma),
                 n = nrow(object$v), center = isTRUE(object$center),
                 rows = object$rows,
                 weight = object$weight, tol = object$tol,
                 lambda_max = object$lambda_max),
            class = "summary.hogsvd")
}

#' @rdname hogsvd-methods
#' @export
print.summary.hogsvd <- function(x, digits = 4L, ...) {
  check_count(digits, "digits", 1L)
  cat(sprintf("Higher-order GSVD of %d inputs with %d columns%s, weight %g, tol %g\n",
              x$N, x$n, if (isTRUE(x$center)) " (rows centred)" else "", x$weight, x$tol))
  cat(sprintf("Eigenvalues lie in [1, %s]; 1 is common, the maximum isolated.\n",
              format(signif(x$lambda_max, digits))))
  cat("Shares of each input per component:\n")
  tab <- x$table
  tab$input[is.na(tab$input)] <- ""
  # Shares lie in [0, 1]: rounded, so that rounding noise reads as 0.
  shares <- setdiff(names(tab), c("lambda", "subspace", "input"))
  tab$lambda <- signif(tab$lambda, digits)
  tab[shares] <- lapply(tab[shares], round, digits = digits)
  print(tab, right = TRUE)
  cat("Fraction of each input's sum of squares per component:\n")
  print(round(x$explained, digits = digits))
  invisible(x)
}

#' Rebuild the inputs from chosen components
#'
#' Approximates each input from the components `which` only,
#' \eqn{D_i \approx \sum_{k} \sigma_{i,k} u_{i,k} v_k^T}{D_i ~ sum_k sigma[i,k] u[i,k] v_k'}.
#' With all components the inputs are rebuilt exactly (up to rounding); with the
#' common ones only, the part of every input that the inputs share equally.
#' A component an input carries nothing of (its column of \eqn{U_i}{U_i} is
#' `NA`, see `u_defined` in [hogsvd()]) adds nothing to that input.
#'
#' @param object An object of class `"hogsvd"` from [hogsvd()].
#' @param which The components to use: indices, a logical vector, or one of
#'   `"all"`, `"common"` and `"isolated"`.
#' @param inputs The inputs to rebuild, by name or position; all by default.
#'
#' @return A named list of matrices, one per input in `inputs`, with the rows
#'   of the inputs and the columns of `object$v`'s rows. For a fit with
#'   `center = TRUE`, all components rebuild the inputs with each row
#'   centred.
#' @export
#' @examples
#' set.seed(3)
#' D <- list(matrix(rnorm(30), 10, 3), matrix(rnorm(24), 8, 3))
#' fit <- hogsvd(D)
#' all.equal(reconstruct(fit)$D1, D[[1]], check.attributes = FALSE)
#' # Rank-one part of D2 along the first component
#' reconstruct(fit, which = 1, inputs = "D2")
reconstruct <- function(object, which = "all", inputs = rownames(object$sigma)) {
  check_fit(object, u = TRUE)
  n <- length(object$values)
  k <- if (is.character(which)) {
    check_choice(which, "which", c("all", "common", "isolated"))
    switch(which, all = seq_len(n), common = which(object$common),
           isolated = which(!is.na(object$isolated)))
  } else {
    pick_components(n, which, default = integer(0L), name = "which", empty = TRUE)
  }
  ids <- pick_inputs(names(object$u), inputs, "inputs", several = TRUE)
  out <- lapply(ids, function(i) rebuild_input(object, i, k))
  names(out) <- ids
  out
}

# Input i from components k. A column of U_i that is NA contributes nothing
# (its sigma is below the tolerance, see u_defined); rows left out for
# missing values, NA in every defined column, stay NA.
rebuild_input <- function(object, i, k) {
  defined <- object$u_defined[i, ]
  used <- k[defined[k]]
  # A U on disk is read here: the rebuilt input is a matrix in memory.
  u <- as.matrix(object$u[[i]][, used, drop = FALSE])
  out <- u %*% (object$sigma[i, used] * t(object$v[, used, drop = FALSE]))
  if (!length(used) && object$omitted[[i]] > 0L && any(defined)) {
    out[is.na(as.vector(object$u[[i]][, which(defined)[1L]])), ] <- NA
  }
  out
}
