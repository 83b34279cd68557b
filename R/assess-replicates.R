# From the sums of one pass to the components of each replicate, matched to
# the fit's.

# The sums of a pass's jobs, each summed over the jobs in order: each
# input's bootstrap sums (lower triangles x replicates), its weights' sums
# (jobs x replicates), its noise sums (lower triangles x replicates) and its
# data's Gram matrix (lower triangle), and the null's (lower triangles x N x
# replicates).
pass_sums <- function(results, plan, N) {
  input <- vapply(plan$jobs, `[[`, 0L, "index")
  per_input <- function(f) lapply(seq_len(N), function(i) f(results[input == i]))
  list(boot = per_input(function(r) Reduce(`+`, lapply(r, `[[`, "boot"))),
       wsum = per_input(function(r) do.call(rbind, lapply(r, `[[`, "wsum"))),
       gram = per_input(function(r) Reduce(`+`, lapply(r, `[[`, "gram"))),
       noise = per_input(function(r) Reduce(`+`, lapply(r, `[[`, "noise"))),
       null = Reduce(`+`, lapply(results, function(r) r$null)))
}

# The Gram matrices of bootstrap replicate j (lower triangles): each input's
# weighted sum over its jobs, its weights made to sum to its rows (a
# Dirichlet draw: the Bayesian bootstrap) and its scale factor drawn anew by
# the fit's rule.
boot_grams <- function(sums, j, N, rows, rule, FFt) {
  lapply(seq_len(N), function(i) {
    w <- sum(sums$wsum[[i]][, j])
    rescale_gram(sums$boot[[i]][, j] * (rows[i] / w), rule, rows[i], FFt, refit = TRUE)
  })
}

# The Gram matrices of null replicate j (lower triangles): the pooled rows
# dealt to each input, scaled by the fit's rule.
null_grams <- function(sums, j, N, rows, rule, FFt) {
  lapply(seq_len(N), function(g) rescale_gram(sums$null[, g + N * (j - 1L)], rule, rows[g], FFt, refit = FALSE))
}

# The Gram matrices of noise replicate j (lower triangles): each input's
# rows permuted within themselves keep their lengths, so the scale factor
# the rule draws from them is the data's, found anew as for a bootstrap
# replicate.
noise_grams <- function(sums, j, N, rows, rule, FFt) {
  lapply(seq_len(N), function(i) rescale_gram(sums$noise[[i]][, j], rule, rows[i], FFt, refit = TRUE))
}

# The Gaussian replicates `at` of a pass, from the data's Gram matrices G
# (n x n, in the fit's coordinates): for each, the symmetric square roots
# L_i of the G_i per row (L_i^2 = G_i / rows_i, one set for all) and its
# random stream, substream b of `stream` for replicate b; gauss_grams()
# draws its Gram matrices where it is decomposed. The symmetric root is a
# continuous function of G_i (eigenvectors are not: their signs, and their
# turns within close eigenvalues, follow rounding), so data equal to
# rounding give draws equal to rounding.
gauss_replicates <- function(G, at, stream, rows, rule) {
  if (!length(at)) return(list())
  root <- lapply(seq_along(G), function(i) {
    e <- eigen(G[[i]], symmetric = TRUE)
    e$vectors %*% (sqrt(pmax(e$values, 0) / rows[i]) * t(e$vectors))
  })
  s <- substream(stream, at[1L] - 1L)
  out <- vector("list", length(at))
  for (j in seq_along(at)) {
    s <- parallel::nextRNGSubStream(s)
    out[[j]] <- list(kind = "gauss", at = at[j], root = root, rows = rows, rule = rule, stream = s)
  }
  out
}

# The Gram matrices (lower triangles) of Gaussian replicate r: input i's of
# rows_i independent rows N(0, L_i L_i'), a Wishart draw of mean G_i, as
# L_i A A' L_i' with A lower triangular (Bartlett: chi on the diagonal,
# standard normals below it) where it has n rows or more, A the n x rows
# rows themselves otherwise; then scaled by the fit's rule, as a bootstrap
# replicate is. The session's generator (a worker's, too) is put back.
gauss_grams <- function(r, FFt) {
  n <- nrow(FFt)
  low <- sym_index(n)$low
  with_rng(r$stream, lapply(seq_along(r$root), function(i) {
    df <- r$rows[i]
    if (df >= n) {
      A <- matrix(0, n, n)
      A[lower.tri(A)] <- stats::rnorm(n * (n - 1) / 2)
      diag(A) <- sqrt(stats::rchisq(n, df - seq_len(n) + 1))
    } else {
      A <- matrix(stats::rnorm(n * df), n)
    }
    rescale_gram(tcrossprod(r$root[[i]] %*% A)[low], r$rule, df, FFt, refit = TRUE)
  }))
}

# A Gram matrix in y coordinates (its lower triangle) scaled by the rule:
# "frobenius" divides by the squared Frobenius norm of the rows it sums,
# tr(F'GF); "rows" by the rows, where they are not already (the null pools
# rows as given).
rescale_gram <- function(G, rule, rows, FFt, refit) {
  switch(rule,
    none = G,
    rows = if (refit) G else G / rows,
    frobenius = G / sum(unpack_lower(G, nrow(FFt)) * FFt))
}

# The components of the inputs with Gram matrices G (in the coordinates of
# the fit's F): made to sum to the identity by the Cholesky factor R_A of
# their sum (the replicate's stacked factor is R_A F), then the symmetric
# eigenproblem of T as in hogsvd(). Returns the eigenvalues (decreasing)
# and, as far as a replicate of its `kind` needs them (a null one only the
# eigenvalues, a Gaussian one its eigenvectors to be matched, a bootstrap one
# also the shares and `explained`, a noise one also `along`): the
# eigenvectors in the fit's z coordinates (unit length), the shares and the
# fractions of each input's sum of squares along each component
# (strength_fractions(), with the replicate's eigenvectors R_A'Z in the
# fit's z coordinates); NULL where a replicate has lost the rank hogsvd()
# needs. What a kind does not need is not computed: it is most of the
# n x n work.
replicate_components <- function(G, weight, FFt, kind = "noise") {
  N <- length(G)
  n <- ncol(G[[1L]])
  RA <- tryCatch(chol(Reduce(`+`, G)), error = function(e) NULL)
  if (is.null(RA)) return(NULL)
  total <- matrix(0, n, n)
  Gt <- vector("list", N)
  for (i in seq_len(N)) {
    X <- backsolve(RA, G[[i]], transpose = TRUE)
    X <- t(backsolve(RA, t(X), transpose = TRUE))
    Gt[[i]] <- X <- (X + t(X)) / 2
    diag(X) <- diag(X) + weight
    Ri <- tryCatch(chol(X), error = function(e) NULL)
    if (is.null(Ri)) return(NULL)
    Xinv <- chol2inv(Ri)
    # The condition of X itself (its factor's is only the square root of it).
    if (!isTRUE(norm(X, "1") * norm(Xinv, "1") * replicate_rcond_eps * n * .Machine$double.eps <= 1)) {
      return(NULL)
    }
    total <- total + Xinv
  }
  T_z <- ((1 + N * weight) * total - diag(N, n)) / (N * (N - 1))
  e <- eigen((T_z + t(T_z)) / 2, symmetric = TRUE, only.values = kind == "null")
  if (kind == "null") return(list(values = e$values))
  Z <- e$vectors
  U <- crossprod(RA, Z)
  out <- list(values = e$values, U = unit_columns(U))
  if (kind == "gauss") return(out)
  GZ <- lapply(Gt, `%*%`, Z)
  share <- t(vapply(GZ, function(gz) colSums(Z * gz), numeric(n)))
  dim(share) <- c(N, n)
  fr <- strength_fractions(share, U, G, FFt, with_along = kind != "boot")
  # A bootstrap replicate's products between components too, once matched.
  if (kind == "boot") out$pairs <- share_pairs(Z, GZ, U, fr$W)
  out$share <- share
  out$explained <- fr$explained
  out$along <- fr$along
  out$grams <- fr$grams
  out$order <- fr$order
  out$total <- fr$total
  out
}

# The pairs of factors share_band() multiplies: each input's shares between
# components z'G_i z (Z, its Gram matrices times Z), and the lengths u'FF'u
# of the components' u = R_A'z (U, and W = FF'U).
share_pairs <- function(Z, GZ, U, W) c(Map(list, list(Z), GZ), list(list(U, W)))

# The products a_k'b_(k + d) of the columns of each pair list(A, B) of
# `pairs` that lie within `width` of each other in their order, NA past the
# last: band[l, k, d + 1] for pair l. The pairs of share_pairs() give each
# input's shares between components and the lengths u'FF'u between them,
# what split_components() needs of a set of up to width + 1 neighbours, at
# (N + 1) n (width + 1) numbers instead of (N + 1) n^2.
share_band <- function(pairs, width) {
  n <- ncol(pairs[[1L]][[1L]])
  band <- array(NA_real_, c(length(pairs), n, width + 1L))
  for (d in 0:min(width, n - 1L)) {
    k <- seq_len(n - d)
    band[, k, d + 1L] <- t(vapply(pairs, function(ab) {
      colSums(ab[[1L]][, k, drop = FALSE] * ab[[2L]][, k + d, drop = FALSE])
    }, numeric(length(k))))
  }
  band
}

# Two fractions of each input's sum of squares per component, from one
# product W = FF'U (U holds the u_k as columns, G the G_i):
# - `explained`, sigma_ik^2 / ||D_i||^2 for a unit v_k. A decomposition whose
#   stacked factor is R_A F (R_A = I for the fit) has D_i = c_i Y_i F with
#   Y_i's Gram G_i in the fit's y coordinates, and v_k = F'u_k / ||F'u_k||,
#   u_k = R_A'z_k for its eigenvector z_k (unit, in its own coordinates,
#   where its Gram matrices are R_A^-T G_i R_A^-1); then B_i = D_i V^-T has
#   column k c_i Y_i R_A^-1 z_k ||F'u_k||, so sigma_ik^2 = c_i^2 share_ik
#   ||F'u_k||^2, and ||D_i||^2 = c_i^2 tr(F'G_iF): c_i cancels.
# - `along`, what the noise test compares: input i's sum of squares along
#   each v_k beyond the stronger components (by `explained` summed over the
#   inputs, one order for all, so that a direction is credited to the same
#   component in each): the v's taken in that order and made orthonormal
#   (Gram-Schmidt). Where eigenvalues are close (common components and
#   shared noise near 1) the v's can be far from orthogonal; sigma^2 then
#   splits one direction's strength among nearly parallel v's, each below
#   noise, and the strength along each v counts it in each; taken in turn,
#   it counts once, and an input's fractions sum to 1. The directions are
#   F'U P R^-1 for the order P and the Cholesky factor R of P'U'FF'UP, and
#   input i's sum of squares along them c_i^2 diag(R^-T P'W' G_i W P R^-1).
# An input of zeros (which a weight allows) has nothing along any component.
# Without `along`, only `explained`; with both, W, each input's
# tr(F'G_iF) (`total`) and each input's fractions between the directions
# (`grams`: E'G_iE / total, rows and columns in the components' order),
# which within_sets() turns the directions of a set of components by, and
# the order they were taken in (`order`).
strength_fractions <- function(share, U, G, FFt, with_along = TRUE) {
  W <- FFt %*% U
  total <- pmax(vapply(G, function(g) sum(g * FFt), 0), .Machine$double.xmin)
  explained <- share * rep(colSums(U * W), each = nrow(share)) / total
  out <- list(explained = explained, W = W, total = total)
  if (!with_along) return(out)
  M <- crossprod(U, W)
  p <- order(colSums(explained), decreasing = TRUE)
  R <- chol((M[p, p] + t(M[p, p])) / 2)
  E <- t(backsolve(R, t(W[, p, drop = FALSE]), transpose = TRUE))
  grams <- lapply(seq_along(G), function(i) {
    A <- matrix(0, ncol(U), ncol(U))
    A[p, p] <- crossprod(E, G[[i]] %*% E) / total[i]
    (A + t(A)) / 2
  })
  c(out, list(along = within_sets(grams, seq_len(ncol(U)), p), grams = grams, order = p))
}

# `along` with the directions of each set of components (`sets`, a set
# number per component; one of its own is left as it is) turned within
# their span to the principal directions of the inputs' summed fractions,
# the strongest to the set's first member by `order`. Components of one
# eigenvalue and share profile (common ones and shared noise near 1) can be
# turned into one another at no cost to T, so their v mix a common
# direction with noise, and taken in turn that direction's strength is
# left spread over several, each beyond noise; turned, it counts once, and
# what is left is noise at its largest, what parallel analysis compares.
# The directions stay orthonormal, an input's fractions still sum to 1 and
# the other components' are unchanged.
within_sets <- function(grams, sets, order) {
  along <- t(vapply(grams, diag, numeric(length(sets))))
  dim(along) <- c(length(grams), length(sets))
  for (s in unique(sets[duplicated(sets)])) {
    k <- order[sets[order] == s]
    pooled <- Reduce(`+`, lapply(grams, function(A) A[k, k]))
    e <- eigen(pooled, symmetric = TRUE)$vectors
    for (i in seq_along(grams)) along[i, k] <- colSums(e * (grams[[i]][k, k] %*% e))
  }
  along
}

# A one-to-one matching of the rows of |M| (the fit's components) to its
# columns (a replicate's) that takes the largest entries first. Pairs that
# are each other's best are kept at once; the rest are taken greedily.
match_components <- function(M) {
  M <- abs(M)
  n <- nrow(M)
  best_col <- max.col(M, ties.method = "first")
  best_row <- max.col(t(M), ties.method = "first")
  out <- integer(n)
  mutual <- best_row[best_col] == seq_len(n)
  out[mutual] <- best_col[mutual]
  rows_left <- which(!mutual)
  if (length(rows_left)) {
    cols_left <- setdiff(seq_len(n), out[mutual])
    sub <- M[rows_left, cols_left, drop = FALSE]
    taken_r <- logical(length(rows_left))
    taken_c <- logical(length(cols_left))
    for (p in order(sub, decreasing = TRUE)) {
      r <- (p - 1L) %% length(rows_left) + 1L
      cc <- (p - 1L) %/% length(rows_left) + 1L
      if (!taken_r[r] && !taken_c[cc]) {
        out[rows_left[r]] <- cols_left[cc]
        taken_r[r] <- taken_c[cc] <- TRUE
        if (all(taken_r)) break
      }
    }
  }
  out
}

# One replicate's components matched to the fit's (Z0, orthonormal z
# coordinates; V0 = F'Z0 with unit columns, the fit's v): eigenvalues and
# shares in the fit's order, |cos| between each v_k and its match, and the
# signed coordinates M = Z0'U of the matched eigenvectors (from which the
# angles between groups' spaces follow) and the shares between neighbours
# (share_band(), in the fit's order and signs).
matched_replicate <- function(rep, Z0, V0, f) {
  M <- crossprod(Z0, rep$U)
  to <- match_components(M)
  M <- M[, to, drop = FALSE]
  # Signs follow the fit's: cos and the spaces do not depend on them.
  sign <- ifelse(diag(M) < 0, -1, 1)
  M <- M * rep(sign, each = nrow(M))
  Vb <- unit_columns(factor_t_times(f, rep$U[, to, drop = FALSE]))
  signed <- function(P) P[, to, drop = FALSE] * rep(sign, each = nrow(P))
  list(values = rep$values[to], share = rep$share[, to, drop = FALSE],
       explained = rep$explained[, to, drop = FALSE],
       cos = abs(colSums(V0 * Vb)), M = M, total = rep$total,
       band = share_band(lapply(rep$pairs, lapply, signed), assess_split_max - 1L))
}
