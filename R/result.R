# The "hogsvd" result: assembled from the oriented eigenpairs, built by one
# constructor and checked by its validator.

assemble <- function(eig, f, inputs, settings, workers) {
  comp <- paste0("C", seq_len(settings$n))
  # What project() needs: B = (D F^-1) Zd N.
  coef <- eig$dual * rep(eig$length, each = settings$n)
  defined <- u_defined_of(eig$sigma)
  u <- if (settings$u) left_bases(eig, f, inputs, settings, workers, comp, defined)
  # Centred rows: v and S from the ones vector's complement back to the columns.
  Q <- inputs$basis
  v <- if (is.null(Q)) eig$v else Q %*% eig$v
  S <- if (is.null(Q)) eig$S else Q %*% tcrossprod(eig$S, Q)
  new_hogsvd(v = v, values = eig$values, sigma = eig$sigma, u = u, u_defined = defined, S = S,
             settings = settings, labels = inputs$labels, colnames = inputs$colnames,
             rows = vapply(inputs$items, function(input) nrow(input$m), integer(1L)),
             omitted = lengths(f$omitted), scale = f$input_scale, source = inputs$source,
             projection = list(factor = f[c("R", "pivot", "scale")], coef = coef),
             norms = decomposed_norms(f))
}

# |D_i|_F of each input as decomposed (centred, scaled, rows left out), from
# the stacked factor alone: D_i = Q_i W_i F with Q_i orthonormal, so
# |D_i|_F = |W_i F|_F. An input far scaled from the stack keeps its piece,
# whose norm does not carry the stack's rounding.
decomposed_norms <- function(f) {
  vapply(seq_along(f$W), function(i) {
    frobenius_norm(if (f$far[i]) f$far_pieces[[i]] else factor_t_times(f, t(f$W[[i]])))
  }, numeric(1L))
}

# Names every per-component field and derives the shares, the fractions
# explained (from the inputs' Frobenius norms `norms`) and the exact
# subspaces from sigma and the eigenvalues.
new_hogsvd <- function(v, values, sigma, u, u_defined, S, settings, labels, colnames, rows, projection,
                       norms, omitted = integer(length(rows)), scale = rep(1, length(labels)),
                       source = NULL) {
  n <- length(values)
  comp <- paste0("C", seq_len(n))
  dimnames(sigma) <- dimnames(u_defined) <- list(labels, comp)
  share <- (sigma / rep(col_norms(sigma), each = nrow(sigma)))^2
  # An input of zeros (possible with a weight) explains nothing of itself.
  explained <- (sigma / ifelse(norms > 0, norms, 1))^2
  common <- abs(values - 1) <= settings$tol
  tops <- apply(share, 2L, which.max)
  isolated <- ifelse(!common & share[cbind(tops, seq_len(n))] >= 1 - settings$tol,
                     labels[tops], NA_character_)
  names(values) <- names(common) <- names(isolated) <- comp
  dimnames(v) <- list(colnames, comp)
  dimnames(projection$coef) <- list(NULL, comp)
  names(rows) <- names(omitted) <- names(scale) <- labels
  validate_hogsvd(structure(
    list(v = v, values = values, sigma = sigma, share = share, explained = explained, u = u,
         u_defined = u_defined, S = S, common = common, isolated = isolated,
         weight = settings$weight, tol = settings$tol, lambda_max = settings$lambda_max,
         method = settings$method, rows = rows, omitted = omitted, scale = scale,
         scaling = settings$scale %||% "none", center = isTRUE(settings$center),
         projection = projection, source = source),
    class = "hogsvd"))
}

# The shapes every method relies on.
validate_hogsvd <- function(x) {
  n <- length(x$values)
  N <- length(x$rows)
  # Centred rows leave n - 1 components of the n columns.
  cols <- n + isTRUE(x$center)
  ok <- is.double(x$values) && identical(dim(x$v), c(cols, n)) &&
    identical(dim(x$sigma), c(N, n)) && identical(dim(x$share), c(N, n)) &&
    is.double(x$explained) && identical(dimnames(x$explained), dimnames(x$sigma)) &&
    is.logical(x$u_defined) && identical(dim(x$u_defined), c(N, n)) &&
    identical(dim(x$S), c(cols, cols)) && is.logical(x$common) && length(x$common) == n &&
    is.character(x$isolated) && length(x$isolated) == n && is.integer(x$rows) &&
    identical(names(x$rows), rownames(x$sigma)) &&
    is.integer(x$omitted) && identical(names(x$omitted), names(x$rows)) &&
    is.double(x$scale) && length(x$scale) == N &&
    (is.null(x$u) || (length(x$u) == N && all(vapply(seq_len(N), function(i) {
      identical(dim(x$u[[i]]), c(x$rows[[i]], n))
    }, logical(1L)))))
  check_internal(x, ok, "\"hogsvd\" result")
}

# x, where `ok` says it has the shape its validator asks for; otherwise an
# error: a fault of the package, not of the data.
check_internal <- function(x, ok, what) {
  if (!ok) stop(sprintf("Malformed %s (a fault of tarnwick itself); please report it.", what), call. = FALSE)
  x
}

# A copy of the classed object x with the fields in `...` replaced, built
# anew by its constructor `build` (and so checked by its validator).
revise <- function(x, build, ...) {
  fields <- unclass(x)
  changes <- list(...)
  fields[names(changes)] <- changes
  do.call(build, fields)
}
