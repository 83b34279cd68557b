# Repeated eigenvalues have no unique eigenvectors: their space gets a
# canonical basis that depends neither on rounding nor on the input order.

# Sorts the eigenpairs by decreasing eigenvalue, groups them and re-bases every
# group of more than one.
rebase_groups <- function(eig, f, settings) {
  N <- settings$N
  tol <- settings$tol
  weight <- settings$weight
  ord <- order(eig$values, decreasing = TRUE)
  values <- eig$values[ord]
  Z <- eig$Z[, ord, drop = FALSE]
  group <- eigen_groups(values, tie_tol)
  # The common and the isolated components each form one (nearly) repeated
  # eigenvalue, 1 and lambda_max. Their eigenvectors are mixed at random by
  # rounding and noise, so each is taken as a group and re-based (the
  # isolated ones in runs of nearby values, see isolated_groups()).
  near_one <- abs(values - 1) <= tol
  if (weight > 0) {
    # Shares g_i = 1 - d, d <= tol, lower lambda by at most
    # d (1 + N pi) (1/pi^2 - 1/(1 + pi)^2) / (N (N - 1)) (tangent at the vertex).
    # No eigenvalue exceeds lambda_max in exact arithmetic, so one that does
    # measures the error of the values near it (the classic route squares
    # the inputs' condition): the isolated runs are looked for within it.
    top_tol <- max(tol, 2 * (values[1L] - settings$lambda_max) / settings$lambda_max)
    iso_drop <- top_tol * (1 + N * weight) * (1 / weight^2 - 1 / (1 + weight)^2) / (N * (N - 1))
    near_top <- !near_one & values >= settings$lambda_max - iso_drop
    group <- isolated_groups(eig, Z, values, near_top, group, f, top_tol)
    if (isTRUE(eig$orthonormal)) Z <- refine_owned(Z, split(which(near_top), group[near_top]), f, tol)
  }
  group[near_one] <- -1
  group <- match(group, unique(group))
  for (g in unique(group)) {
    k <- which(group == g)
    if (length(k) > 1L) {
      # An isolated group of values not all tied: within an input's part, the
      # eigenvectors of T, ordered by their values.
      spread <- !all(near_one[k]) && max(eigen_groups(values[k], tie_tol)) > 1L
      Z[, k] <- canonical_basis(eig$space(Z, k, values[k]), f, split = !all(near_one[k]),
                                T_z = if (spread) eig$T_z)
      if (spread) {
        r <- colSums(Z[, k, drop = FALSE] * (eig$T_z %*% Z[, k, drop = FALSE]))
        sub <- eigen_groups(sort(r, decreasing = TRUE), tie_tol)
        group[k] <- g + sub[rank(-r, ties.method = "first")] / (length(k) + 1)
      }
    }
  }
  revise(eig, new_eigen_step, values = values, Z = Z, group = match(group, sort(unique(group))))
}

# The isolated space within the candidates `near_top`. For a small weight the
# bound iso_drop reaches far below lambda_max and takes in components that
# are not isolated at all, so it is only where to look: the candidates are cut
# where consecutive eigenvalues lie further apart than tol (relatively, as the
# common space spans 1 + tol), and a run becomes an isolated group only when
# the inputs own its whole span (shares >= 1 - tol along as many directions as
# it has). Owning is a property of the space, not of each vector: the vectors
# of a value repeated by two inputs come mixed. Other runs keep their groups
# of tied values, so their bases mix no eigenvectors of different values.
isolated_groups <- function(eig, Z, values, near_top, group, f, tol) {
  top <- which(near_top)
  run <- eigen_groups(values[top], max(tol, tie_tol))
  for (r in unique(run)) {
    k <- top[run == r]
    if (length(k) > 1L && sum(owned_counts(eig$space(Z, k, values[k]), f, tol)) == length(k)) {
      group[k] <- -1 - r
    }
  }
  group
}

# T gives every input's owned directions the same eigenvalue and brings
# directions that the others share but one input hardly reaches close to it,
# so its eigenvectors near lambda_max lean towards each other by rounding
# over gaps that can be far below tol. The directions input j owns are those
# the other inputs' blocks W_i do not reach, a well-conditioned null space:
# each group near lambda_max (columns `groups` of the orthonormal Z) is
# refined to hold those nearest to it, and the other eigenvectors are made
# orthogonal to the refined groups.
refine_owned <- function(Z, groups, f, tol) {
  nulls <- vector("list", length(f$W)) # formed once an input owns some P
  done <- integer(0)
  for (k in groups) {
    P <- Z[, k, drop = FALSE]
    m <- owned_counts(P, f, tol)
    for (j in which(m > 0L & vapply(nulls, is.null, logical(1L)))) nulls[[j]] <- unreached_by_others(f$W, j)
    X <- owned_directions(P, nulls, m)
    if (!ncol(X)) next
    Z[, k] <- span_with(P, X)
    done <- c(done, k)
  }
  if (!length(done)) return(Z)
  Z[, done] <- symmetric_orthonormal(Z[, done, drop = FALSE])
  if (length(done) == ncol(Z)) return(Z)
  rest <- Z[, -done, drop = FALSE]
  rest <- rest - Z[, done, drop = FALSE] %*% crossprod(Z[, done, drop = FALSE], rest)
  Z[, -done] <- symmetric_orthonormal(rest)
  Z
}

# The right singular vectors that the blocks W of all inputs but j, stacked,
# leave at rounding (owned_null_tol): the directions input j owns outright.
unreached_by_others <- function(W, j) {
  n <- ncol(W[[1L]])
  others <- do.call(rbind, W[-j])
  if (!nrow(others)) return(diag(n)) # inputs without rows reach nothing
  sv <- svd(others, nu = 0L, nv = n)
  sv$v[, c(sv$d, numeric(n - length(sv$d))) <= owned_null_tol, drop = FALSE]
}

# Orthonormal directions near the span of P that some input owns outright
# (`nulls` from unreached_by_others()), as many per input as it owns of P
# (`m`, shares of at least 1 - tol). Nearly owned directions keep T's
# eigenvectors, which for three or more inputs differ from the singular
# vectors of the other blocks.
owned_directions <- function(P, nulls, m) {
  n <- nrow(P)
  X <- lapply(which(m > 0L), function(j) {
    Y <- nulls[[j]]
    if (!ncol(Y)) return(NULL)
    near <- svd(crossprod(P, Y))
    Y %*% near$v[, seq_len(min(m[j], sum(near$d^2 >= 1 - part_cut))), drop = FALSE]
  })
  X <- do.call(cbind, c(list(matrix(0, n, 0L)), X))
  # Different inputs' own directions are orthogonal; far from it (a tol so
  # loose that shares overlap), there is nothing to refine with.
  if (!ncol(X) || ncol(X) > ncol(P) || max(abs(crossprod(X) - diag(ncol(X)))) >= part_cut) {
    return(matrix(0, n, 0L))
  }
  symmetric_orthonormal(X)
}

# An orthonormal basis of the span of the orthonormal P with the part
# nearest the orthonormal X (no more columns than P) replaced by X.
span_with <- function(P, X) {
  d <- ncol(X)
  if (d == ncol(P)) return(X)
  rest <- (P %*% svd(crossprod(P, X), nu = ncol(P))$u)[, -seq_len(d), drop = FALSE]
  cbind(X, symmetric_orthonormal(rest - X %*% crossprod(X, rest)))
}

# The directions of the space of orthonormal columns P (z coordinates) that
# each input owns: eigenvalues of C_i = P'G_i P of at least 1 - tol.
owned_counts <- function(P, f, tol) {
  vapply(input_grams(P, f), function(ci) {
    sum(eigen(ci, symmetric = TRUE, only.values = TRUE)$values >= 1 - tol)
  }, integer(1L))
}

# C_i = P'G_i P = (W_i P)'(W_i P) of every input, on the space of the
# orthonormal columns P.
input_grams <- function(P, f) {
  lapply(f$W, function(w) {
    ci <- crossprod(w %*% P)
    (ci + t(ci)) / 2
  })
}

# Consecutive sorted eigenvalues closer than tol (relative to max(1, |value|))
# share a group number.
eigen_groups <- function(values, tol) {
  if (length(values) < 2L) return(seq_along(values))
  gap <- abs(diff(values)) > tol * pmax(1, abs(values[-1L]))
  cumsum(c(TRUE, gap))
}

# Canonical basis of the space spanned by the orthonormal columns P. There the
# blocks G_i = W_i'W_i sum to the identity and commute. With T_z (the matrix
# T), a part whose values differ gets the eigenvectors of T there.
canonical_basis <- function(P, f, split = TRUE, T_z = NULL) {
  m <- ncol(P)
  part <- rep(1L, m)
  if (split) {
    C <- input_grams(P, f)
    # Each input's own part: where it carries more than part_cut. Found input by
    # input, so it does not depend on their order.
    own <- lapply(C, function(ci) {
      e <- eigen(ci, symmetric = TRUE)
      e$vectors[, e$values > part_cut, drop = FALSE]
    })
    sizes <- vapply(own, ncol, integer(1L))
    O <- if (sum(sizes) == m) do.call(cbind, own)
    # The inputs' own parts are orthogonal where the G_i commute on the space,
    # and nearly so with noise: made orthonormal symmetrically, which favours
    # no input. Far from orthogonal (a group gathered by a loose threshold),
    # they are no basis to use.
    if (!is.null(O) && max(abs(crossprod(O) - diag(m))) < part_cut) {
      P <- P %*% symmetric_orthonormal(O)
      part <- rep(seq_along(own), sizes)
    } else {
      # Not split by inputs alone: distinct weights separate parts shared
      # alike, whichever input got which weight.
      H <- Reduce(`+`, Map(`*`, C, seq_along(C)))
      eh <- eigen((H + t(H)) / 2, symmetric = TRUE)
      P <- P %*% eh$vectors
      part <- cumsum(c(TRUE, abs(diff(eh$values)) > part_cut))
    }
  }
  for (p in unique(part)) {
    k <- which(part == p)
    if (length(k) < 2L) next
    tied <- rep(1L, length(k))
    if (!is.null(T_z)) {
      # Within one input's part, T's eigenvectors of distinct values are
      # defined whatever the noise; only tied ones need a rule.
      tk <- crossprod(P[, k, drop = FALSE], T_z %*% P[, k, drop = FALSE])
      et <- eigen((tk + t(tk)) / 2, symmetric = TRUE)
      P[, k] <- P[, k, drop = FALSE] %*% et$vectors
      tied <- eigen_groups(et$values, tie_tol)
    }
    for (t in unique(tied)) {
      kt <- k[tied == t]
      if (length(kt) > 1L) P[, kt] <- energy_basis(P[, kt, drop = FALSE], f)
    }
  }
  P
}

# Smallest |F'z| first: most total energy once v = F'z has unit length.
energy_basis <- function(P, f) {
  Y <- factor_t_times(f, P)
  Y <- Y / max(abs(Y))
  ep <- eigen(crossprod(Y), symmetric = TRUE)
  P %*% ep$vectors[, rev(seq_len(ncol(P))), drop = FALSE]
}

# O (O'O)^-1/2: the orthonormal basis nearest to the columns of O.
symmetric_orthonormal <- function(O) {
  e <- eigen(crossprod(O), symmetric = TRUE)
  O %*% (e$vectors %*% (t(e$vectors) / sqrt(e$values)))
}
