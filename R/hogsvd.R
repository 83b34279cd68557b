#' Higher-order generalized singular value decomposition
#'
#' Decomposes \eqn{N \ge 2} data matrices with the same \eqn{n} columns as
#' \eqn{D_i = U_i \Sigma_i V^T}, with one right basis \eqn{V} shared by all of
#' them, and finds the components that are equally significant in every input
#' (the common subspace) and those that belong to one input alone (isolated).
#'
#' @section Method: With \eqn{A_i = D_i^T D_i}, \eqn{S} is the mean of all
#'   pairwise quotients \eqn{A_i A_j^{-1}} computed by [calcNormS()]. Its
#'   eigenvectors, scaled to unit length, are the columns \eqn{v_k} of
#'   \eqn{V}, and its eigenvalues are \eqn{\lambda_k}. Then
#'   \eqn{B_i = D_i V^{-T}} (obtained with [solve()], without forming an
#'   inverse), \eqn{\sigma_{i,k}} is the length of column \eqn{k} of
#'   \eqn{B_i} and \eqn{U_i = B_i \Sigma_i^{-1}}. The eigenvalues are real
#'   and at least 1 in exact arithmetic. Imaginary parts up to
#'   `sqrt(.Machine$double.eps)` times the largest \eqn{|\lambda|} are rounding
#'   and dropped; larger ones give a warning and only the real parts are kept.
#'
#' @section Regularisation: An input without full column rank has a singular
#'   Gram matrix. With `weight` \eqn{\pi > 0}, every Gram matrix becomes
#'   \eqn{A_i + \pi A^T A}, where \eqn{A} stacks all inputs by rows; only
#'   \eqn{A} needs full column rank (Kempf, Goulart and Duncan, 2021). It is
#'   computed by handing [calcNormS()] the matrices \eqn{[D_i; \sqrt{\pi} R]}
#'   with \eqn{R^T R = A^T A} from `qr(A)`. \eqn{\Sigma_i} and \eqn{U_i} are
#'   still those of the original \eqn{D_i}. `weight = 0` is the classic
#'   decomposition of Ponnapalli et al. (2011).
#'
#' @section Shares, common and isolated components: Write
#'   \eqn{G_i = R^{-T} A_i R^{-1}}, so that \eqn{\sum_i G_i = I}. For a
#'   direction \eqn{y} that all \eqn{G_i} share as an eigenvector,
#'   \eqn{g_i = y^T G_i y / y^T y} is the part input \eqn{i} carries, and it
#'   equals the share \eqn{s_{i,k} = \sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}
#'   reported in `share`. The eigenvalue is then
#'   \deqn{\lambda = \frac{(1 + N\pi)\sum_j 1/(g_j + \pi) - N}{N(N-1)},}
#'   a convex function of \eqn{g} on the simplex: it is smallest, 1, at equal
#'   shares \eqn{g_i = 1/N}, and largest at a vertex \eqn{g = e_i}, where
#'   \deqn{\lambda_{max} = \frac{\pi/(1+\pi) + (1+\pi)/\pi + N - 2}{N}}
#'   (infinite for \eqn{\pi = 0}); this is `lambda_max`. A component is
#'   *common* when \eqn{|\lambda_k - 1| \le} `tol`; since \eqn{\lambda - 1}
#'   grows with the square of the deviation from equal shares, this allows
#'   shares to differ from \eqn{1/N} by about \eqn{\sqrt{tol}}. A component
#'   is *isolated* to input \eqn{i} when it is not common and
#'   \eqn{s_{i,k} \ge 1 - } `tol`. With \eqn{\pi > 0} exact isolation is
#'   possible (the other inputs are zero along it) and such a component has
#'   \eqn{\lambda_k = \lambda_{max}}; with \eqn{\pi = 0} every input has full
#'   rank, so isolation is only ever approximate.
#'
#' @section Order and signs: Components are sorted by decreasing
#'   \eqn{\lambda_k}. A repeated eigenvalue has no unique eigenvectors, so
#'   groups of eigenvalues are taken together and their space gets a
#'   canonical basis: eigenvalues closer than \eqn{10^{-8}\max(1, \lambda)},
#'   all those with \eqn{|\lambda_k - 1| \le} `tol` (the common space),
#'   and, for \eqn{\pi > 0}, all those with \eqn{\lambda_k \ge \lambda_{max}
#'   - tol (1 + N\pi) (\pi^{-2} - (1+\pi)^{-2}) / (N(N-1))} (the isolated
#'   space: by the tangent of the convex \eqn{\lambda(g)} at a vertex, no
#'   direction with a share of at least \eqn{1 - tol} has a smaller
#'   eigenvalue). The space of a group, orthonormalised
#'   where \eqn{A^T A = I}, is split (except the common one) into the parts
#'   the inputs share alike, such as the components isolated to one input;
#'   within a part the basis follows the total \eqn{\sum_i
#'   \sigma_{i,k}^2}. Within a group, components are in decreasing order of
#'   \eqn{\sum_i \sigma_{i,k}^2}. The eigenvalues reported are those of the
#'   final basis, \eqn{(V^{-1} S V)_{kk}}, so in a group of noisy data they
#'   are averages rather than exact eigenvalues; \eqn{D_i = U_i \Sigma_i
#'   V^T} holds exactly in any case. Each \eqn{v_k} is signed
#'   so that its entry of largest magnitude (the first of them on a tie) is
#'   positive. So reordering the inputs gives the same `v` and `values`, with
#'   the rows of `sigma` and `share` reordered.
#'
#' @param x A list of \eqn{N \ge 2} numeric matrices, named or not, with the
#'   same number of columns and no missing or infinite values. Unnamed
#'   inputs are called `"D1"`, `"D2"`, ... after their position.
#' @param tol Tolerance in `[0, 0.5)` for telling common and isolated
#'   components, see "Shares, common and isolated components".
#' @param weight The regularisation weight \eqn{\pi \ge 0}; positive values
#'   allow inputs without full column rank.
#'
#' @return An object of class `"hogsvd"`, a list with
#'   \describe{
#'   \item{`v`}{The \eqn{n \times n} right basis \eqn{V}, columns of unit
#'     length (rows named after the columns of the first input, if named).}
#'   \item{`values`}{The eigenvalues \eqn{\lambda_k} of \eqn{S}.}
#'   \item{`sigma`}{The \eqn{N \times n} matrix of \eqn{\sigma_{i,k}}, one
#'     row per input.}
#'   \item{`share`}{\eqn{\sigma_{i,k}^2 / \sum_j \sigma_{j,k}^2}, the part of
#'     each component carried by each input; columns sum to 1.}
#'   \item{`u`}{A named list of the \eqn{U_i} (columns of unit length).}
#'   \item{`S`}{The matrix \eqn{S} that was decomposed.}
#'   \item{`common`}{Logical, per component: in the common subspace.}
#'   \item{`isolated`}{Character, per component: the name of the input it is
#'     isolated to, otherwise `NA`.}
#'   \item{`weight`, `tol`, `lambda_max`}{The settings and the largest
#'     possible eigenvalue for this weight and \eqn{N}.}
#'   }
#'
#' @references Ponnapalli, S. P., Saunders, M. A., Van Loan, C. F. and Alter, O.
#'   (2011). A higher-order generalized singular value decomposition for
#'   comparison of global mRNA expression from multiple organisms. *PLoS ONE*
#'   6(12), e28072. \doi{10.1371/journal.pone.0028072}
#'
#'   Kempf, I., Goulart, P. J. and Duncan, S. R. (2021). A higher-order
#'   generalized singular value decomposition for rank-deficient matrices.
#'   \doi{10.48550/arXiv.2102.09822}
#'
#' @seealso [calcNormS()], [reconstruct()], [plot.hogsvd()]
#' @export
#' @examplesIf requireNamespace("RhpcBLASctl", quietly = TRUE)
#' \dontshow{old_threads <- c(RhpcBLASctl::omp_get_max_threads(), RhpcBLASctl::blas_get_num_procs())
#' RhpcBLASctl::blas_set_num_threads(min(2, old_threads[2]))
#' RhpcBLASctl::omp_set_num_threads(min(2, old_threads[1]))}
#' set.seed(1)
#' D <- list(a = matrix(rnorm(40), 10, 4), b = matrix(rnorm(60), 15, 4),
#'           c = matrix(rnorm(32), 8, 4))
#' fit <- hogsvd(D)
#' fit
#' fit$values
#' # Each input is rebuilt exactly from the shared basis
#' all.equal(D$b, fit$u$b %*% diag(fit$sigma["b", ]) %*% t(fit$v))
#'
#' # An input with fewer rows than columns needs a positive weight
#' D$c <- D$c[1:3, ]
#' fit2 <- hogsvd(D, weight = 1)
#' range(fit2$values) # within [1, fit2$lambda_max]
#' \dontshow{RhpcBLASctl::blas_set_num_threads(old_threads[2])
#' RhpcBLASctl::omp_set_num_threads(old_threads[1])}
hogsvd <- function(x, tol = 1e-6, weight = 0) {
  x <- check_inputs(x)
  check_scalar(tol, "tol", lower = 0, upper = 0.5, upper_open = TRUE)
  check_scalar(weight, "weight", lower = 0)
  N <- length(x)
  n <- ncol(x[[1]])
  labels <- names(x)

  A <- do.call(rbind, unname(x))
  qa <- qr(A)
  if (weight == 0) {
    for (i in seq_len(N)) {
      r <- qr(x[[i]])$rank
      if (r < n) {
        stop(sprintf(paste0(
          "%s has rank %d but %d columns, so its Gram matrix is singular; ",
          "use a positive `weight` (e.g. weight = 1) for rank-deficient inputs."),
          input_label(i, labels), r, n), call. = FALSE)
      }
    }
  } else if (qa$rank < n) {
    stop(sprintf(paste0(
      "The inputs stacked by rows have rank %d but %d columns; ",
      "a positive `weight` needs them to have full column rank together."),
      qa$rank, n), call. = FALSE)
  }
  # R'R = A'A; undoing the column pivoting keeps it a factor of A'A itself.
  R <- qr.R(qa)[, order(qa$pivot), drop = FALSE]

  grams_of <- if (weight == 0) x else lapply(x, function(d) rbind(d, sqrt(weight) * R))
  S <- calcNormS(unname(grams_of), n)

  e <- eigen(S)
  values <- e$values
  vectors <- e$vectors
  if (is.complex(values)) {
    im <- max(abs(Im(values)))
    if (im > sqrt(.Machine$double.eps) * max(Mod(values))) {
      warning(sprintf(paste0(
        "S has eigenvalues with non-negligible imaginary parts (largest %.3g, ",
        "largest |eigenvalue| %.3g); only the real parts are kept, so the ",
        "result may be inaccurate. The inputs may be nearly rank-deficient."),
        im, max(Mod(values))), call. = FALSE)
    }
    values <- Re(values)
    vectors <- Re(vectors)
  }

  ord <- order(values, decreasing = TRUE)
  values <- values[ord]
  vectors <- vectors[, ord, drop = FALSE]
  lambda_max <- if (weight == 0) Inf else
    (weight / (1 + weight) + (1 + weight) / weight + N - 2) / N
  group <- eigen_groups(values, tie_tol)
  # The common and the isolated components each form one (nearly) repeated
  # eigenvalue, 1 and lambda_max. Their eigenvectors are mixed at random by
  # rounding and noise, so each is taken as one group and re-based.
  # Shares g_i = 1 - d, d <= tol, lower lambda by at most
  # d (1 + N pi) (1/pi^2 - 1/(1 + pi)^2) / (N (N - 1)) (tangent at the vertex).
  near_one <- abs(values - 1) <= tol
  if (weight > 0) {
    iso_drop <- tol * (1 + N * weight) * (1 / weight^2 - 1 / (1 + weight)^2) / (N * (N - 1))
    near_top <- !near_one & values >= lambda_max - iso_drop
    group[near_top] <- 0L
  }
  group[near_one] <- -1L
  group <- match(group, unique(group))
  for (g in unique(group)) {
    k <- which(group == g)
    if (length(k) > 1L) {
      vectors[, k] <- canonical_basis(S, mean(values[k]), length(k), x, R,
                                      split = !all(near_one[k]))
    }
  }
  vectors <- sweep(vectors, 2L, sqrt(colSums(vectors^2)), "/")

  B <- lapply(x, function(d) t(solve(vectors, t(d))))
  energy <- Reduce(`+`, lapply(B, function(b) colSums(b^2)))
  ord <- order(group, -energy)
  vectors <- vectors[, ord, drop = FALSE]
  B <- lapply(B, function(b) b[, ord, drop = FALSE])

  flip <- apply(vectors, 2L, function(v) {
    a <- abs(v)
    v[which(a >= max(a) * (1 - 1e-8))[1L]] < 0
  })
  vectors[, flip] <- -vectors[, flip]
  B <- lapply(B, function(b) {
    b[, flip] <- -b[, flip]
    b
  })
  # Eigenvalues belonging to the final basis (groups were re-based).
  values <- diag(solve(vectors, S %*% vectors))

  comp <- paste0("C", seq_len(n))
  sigma <- do.call(rbind, lapply(B, function(b) sqrt(colSums(b^2))))
  dimnames(sigma) <- list(labels, comp)
  u <- lapply(seq_len(N), function(i) {
    s <- sigma[i, ]
    s[s == 0] <- 1 # a zero column of B_i stays zero
    ui <- sweep(B[[i]], 2L, s, "/")
    dimnames(ui) <- list(rownames(x[[i]]), comp)
    ui
  })
  names(u) <- labels
  share <- sweep(sigma^2, 2L, colSums(sigma^2), "/")

  common <- abs(values - 1) <= tol
  top <- apply(share, 2L, which.max)
  isolated <- ifelse(!common & share[cbind(top, seq_len(n))] >= 1 - tol,
                     labels[top], NA_character_)
  names(values) <- names(common) <- names(isolated) <- comp
  dimnames(vectors) <- list(colnames(x[[1]]), comp)

  structure(list(v = vectors, values = values, sigma = sigma, share = share,
                 u = u, S = S, common = common, isolated = isolated,
                 weight = weight, tol = tol, lambda_max = lambda_max),
            class = "hogsvd")
}

# "element 2 ("liver")" or "element 2" for unnamed inputs.
input_label <- function(i, labels, named = !is.null(labels) && !is.na(labels[i]) && nzchar(labels[i])) {
  if (named) sprintf("element %d (\"%s\")", i, labels[i]) else sprintf("element %d", i)
}

check_inputs <- function(x) {
  if (!is.list(x) || is.data.frame(x)) {
    stop(sprintf("`x` must be a list of numeric matrices, not %s.",
                 describe(x)), call. = FALSE)
  }
  if (length(x) < 2L) {
    stop(sprintf("`x` must hold at least two matrices; it has %d.", length(x)),
         call. = FALSE)
  }
  given <- names(x)
  for (i in seq_along(x)) {
    d <- x[[i]]
    if (!is.matrix(d) || !is.numeric(d)) {
      stop(sprintf("%s of `x` must be a numeric matrix, not %s.",
                   input_label(i, given), describe(d)), call. = FALSE)
    }
    if (ncol(d) != ncol(x[[1]])) {
      stop(sprintf("%s of `x` has %d columns, but %s has %d; all inputs need the same columns.",
                   input_label(i, given), ncol(d), input_label(1, given), ncol(x[[1]])),
           call. = FALSE)
    }
    if (!all(is.finite(d))) {
      stop(sprintf("%s of `x` has missing or infinite values (NA, NaN or Inf); all values must be finite.",
                   input_label(i, given)), call. = FALSE)
    }
  }
  if (ncol(x[[1]]) == 0L) {
    stop("The inputs of `x` must have at least one column.", call. = FALSE)
  }
  labels <- if (is.null(given)) character(length(x)) else given
  unnamed <- is.na(labels) | !nzchar(labels)
  labels[unnamed] <- paste0("D", seq_along(x))[unnamed]
  if (anyDuplicated(labels)) {
    stop(sprintf("The inputs of `x` need distinct names; \"%s\" is repeated.",
                 labels[anyDuplicated(labels)]), call. = FALSE)
  }
  x <- lapply(x, function(d) {
    storage.mode(d) <- "double"
    d
  })
  names(x) <- labels
  x
}

describe <- function(obj) {
  if (is.matrix(obj)) sprintf("a %s matrix", typeof(obj))
  else sprintf("an object of class \"%s\"", class(obj)[1L])
}

check_scalar <- function(value, name, lower, upper = Inf, upper_open = FALSE) {
  ok <- is.numeric(value) && length(value) == 1L && is.finite(value) &&
    value >= lower && (if (upper_open) value < upper else value <= upper)
  if (!ok) {
    range <- if (is.finite(upper)) {
      sprintf("in [%g, %g%s", lower, upper, if (upper_open) ")" else "]")
    } else {
      sprintf("at least %g", lower)
    }
    stop(sprintf("`%s` must be a single finite number %s.", name, range),
         call. = FALSE)
  }
  invisible(value)
}

# Relative gap below which two eigenvalues count as one repeated eigenvalue.
tie_tol <- 1e-8

# Consecutive sorted eigenvalues closer than tol (relative to max(1, |value|))
# share a group number.
eigen_groups <- function(values, tol) {
  if (length(values) < 2L) return(seq_along(values))
  gap <- abs(diff(values)) > tol * pmax(1, abs(values[-1L]))
  cumsum(c(TRUE, gap))
}

# A basis of the eigenspace of S for the eigenvalue `lambda` of multiplicity m
# that does not depend on rounding or on the order of the inputs.
canonical_basis <- function(S, lambda, m, x, R, split = TRUE) {
  n <- nrow(S)
  # The near-null space of S - lambda I is well conditioned even where
  # eigen()'s vectors for a repeated eigenvalue are close to parallel.
  sv <- svd(S - diag(lambda, n), nu = 0L)
  space <- sv$v[, seq.int(n - m + 1L, n), drop = FALSE]
  # Where A'A = I the inputs' Grams G_i sum to I and commute on the space.
  Q <- qr.Q(qr(solve(t(R), space)))
  Z <- solve(R, Q)
  part <- rep(1L, m)
  if (split) {
    C <- lapply(x, function(d) crossprod(d %*% Z))
    # Each input's own part: where it carries more than half. Found input by
    # input, so it does not depend on their order.
    own <- lapply(C, function(ci) {
      e <- eigen((ci + t(ci)) / 2, symmetric = TRUE)
      e$vectors[, e$values > 0.5, drop = FALSE]
    })
    sizes <- vapply(own, ncol, integer(1L))
    if (sum(sizes) == m) {
      Q <- Q %*% do.call(cbind, own)
      part <- rep(seq_along(own), sizes)
    } else {
      # Not split by inputs alone: distinct weights separate parts shared
      # alike, whichever input got which weight.
      H <- Reduce(`+`, Map(`*`, C, seq_along(C)))
      eh <- eigen((H + t(H)) / 2, symmetric = TRUE)
      Q <- Q %*% eh$vectors
      part <- cumsum(c(TRUE, abs(diff(eh$values)) > 0.5))
    }
  }
  for (p in unique(part)) {
    k <- which(part == p)
    if (length(k) > 1L) {
      # Smallest |R' y| first: most total energy once v = R'y has unit length.
      P <- Q[, k, drop = FALSE]
      ep <- eigen(crossprod(t(R) %*% P), symmetric = TRUE)
      Q[, k] <- P %*% ep$vectors[, rev(seq_along(k)), drop = FALSE]
    }
  }
  t(R) %*% Q
}
