# Components whose eigenvalues the data cannot tell apart span a space in
# which any basis is as good as the fit's, as far as T goes: noise picks the
# fitted v, and mixes, say, two components each specific to one input into
# two that both inputs share. The inputs' shares pick a basis of their own,
# the one in which their shares between the components vanish (jointly, as
# nearly as they can), which the model's components are wherever the inputs
# differ. That basis is taken where it is well defined and the fit's v are
# not: see split_components().

# The sets (runs of neighbours, in the fit's order, of at least two
# components) whose lambda intervals (lam, n x 2) overlap in a chain, each
# cut to its first assess_split_max. A lambda the data cannot tell from 1
# is that of equal shares, whose space the inputs do not split: such a
# component breaks the chain (counted in it, the noise near 1 made a run of
# any signal above it too long to split). A longer run is the signal at its
# top chained on to the noise above 1: split_set() leaves out the members
# the inputs do not define (measured: on the grid's cell (i), 1.5 rows a
# column, a run of 17 kept two specific components mixed in one of 24
# draws; cell (e) had runs of 17 to 19 in 10 of 24).
overlap_sets <- function(lam) {
  n <- nrow(lam)
  if (n < 2L) return(list())
  above <- !reaches_one(lam)
  meet <- lam[-1L, 1L] <= lam[-n, 2L] & lam[-n, 1L] <= lam[-1L, 2L] & above[-1L] & above[-n]
  runs <- split(seq_len(n), cumsum(c(TRUE, !meet)))
  lapply(Filter(function(k) length(k) >= 2L, unname(runs)), utils::head, assess_split_max)
}

# Whether each lambda interval (lam, n x 2) reaches 1, the eigenvalue of
# equal shares.
reaches_one <- function(lam) lam[, 1L] <= 1

# The k x k shares between the components k of each input, from a band of
# share_band() (N x n x width + 1).
band_block <- function(band, k) {
  lapply(seq_len(dim(band)[1L]), function(i) {
    C <- diag(band[i, k, 1L], length(k))
    for (a in seq_along(k)[-1L]) for (b in seq_len(a - 1L)) C[a, b] <- C[b, a] <- band[i, k[b], a - b + 1L]
    C
  })
}

# The orthogonal matrix R that makes the symmetric matrices C (a list) as
# nearly diagonal together as they can be, R'C_iR: Jacobi rotations, each
# pair of coordinates turned by the angle that minimises the sum of their
# off-diagonal squares over all C_i (Cardoso and Souloumiac, 1996), swept
# until no rotation turns by more than `tol`. The sum over the inputs does
# not depend on their order.
joint_diagonaliser <- function(C, tol = 1e-10, sweeps = 50L) {
  k <- ncol(C[[1L]])
  A <- array(unlist(C), c(k, k, length(C)))
  R <- diag(k)
  # Columns (then rows) p and q of every C_i, and of R, turned by theta.
  turn <- function(a, b, cs, sn) list(cs * a + sn * b, cs * b - sn * a)
  for (s in seq_len(sweeps)) {
    turned <- FALSE
    for (p in seq_len(k - 1L)) for (q in (p + 1L):k) {
      h1 <- A[p, p, ] - A[q, q, ]
      h2 <- 2 * A[p, q, ]
      on <- sum(h1^2) - sum(h2^2)
      off <- 2 * sum(h1 * h2)
      # (cos 2 theta, sin 2 theta) along the larger eigenvector of the 2 x 2
      # sum of h h': the half of its angle. (The half-angle form atan2(off,
      # on + sqrt(on^2 + off^2)) gives 0 where the diagonals are equal.)
      theta <- 0.25 * atan2(off, on)
      if (abs(sin(theta)) <= tol) next
      turned <- TRUE
      cs <- cos(theta)
      sn <- sin(theta)
      t1 <- turn(A[, p, ], A[, q, ], cs, sn)
      A[, p, ] <- t1[[1L]]
      A[, q, ] <- t1[[2L]]
      t2 <- turn(A[p, , ], A[q, , ], cs, sn)
      A[p, , ] <- t2[[1L]]
      A[q, , ] <- t2[[2L]]
      t3 <- turn(R[, p], R[, q], cs, sn)
      R[, p] <- t3[[1L]]
      R[, q] <- t3[[2L]]
    }
    if (!turned) break
  }
  R
}

# The fit's shares and fractions explained (N x n) and the replicates' (N x
# n x replicates, `ok` of them, whose matched eigenvectors are M) with the
# components split_set() splits in their inputs' basis, which components
# those are (`split`) and, per set split, its members and their directions
# in the z coordinates of their v's (`bases`).
split_components <- function(fit, reps, M, lam, ok) {
  fit$split <- logical(ncol(fit$share))
  fit$bases <- list()
  band <- reps$band[, , , ok, drop = FALSE]
  total <- reps$total[, ok, drop = FALSE]
  for (k in overlap_sets(lam)) {
    s <- split_set(k, reps$fit_band, reps$fit_total, band, total, M)
    if (is.null(s)) next
    fit$share[, s$at] <- s$fit$share
    fit$explained[, s$at] <- s$fit$explained
    fit$shares[, s$at, ] <- s$reps$share
    fit$explained_reps[, s$at, ] <- s$reps$explained
    fit$split[s$at] <- TRUE
    fit$bases <- c(fit$bases, list(s[c("at", "basis")]))
  }
  fit
}

# The patterns the components' shares describe (n x n, unit columns): the
# fit's v, and for a split component its direction, F'Z0 R in the
# coordinates the fit's v were taken to (v = F'Z0, up to the columns'
# lengths), mapped back to the n columns for centred rows, each turned to
# the side of its component's v.
split_patterns <- function(v, FZ0, bases, centred) {
  for (s in bases) {
    P <- FZ0[, s$at, drop = FALSE] %*% s$basis
    if (centred) P <- centring_basis(nrow(v)) %*% P
    P <- unit_columns(P)
    side <- colSums(P * v[, s$at, drop = FALSE])
    v[, s$at] <- P * rep(ifelse(side < 0, -1, 1), each = nrow(P))
  }
  v
}

# The members of set k that the replicates cannot pin down, in their
# inputs' basis (`at`, and their shares and fractions explained), or NULL.
# A member is stable when the replicates turn its v by a median angle under
# assess_group_angle: it keeps its own v and shares. The others, if two or
# more, span a space (orthogonal, in z, to the stable ones) whose basis is
# taken from the inputs: the directions joint_diagonaliser() gives for the
# fit's shares between them, each member taken to the direction nearest to
# it; in a replicate, the same from its matched eigenvectors, each taken to
# the fit's direction nearest to it. They are split when the replicates
# turn each direction within that space by a smaller median angle than the
# member's v: the inputs tell the directions apart better than the
# eigenvalues do (the replicates' spread of the directions' shares then
# makes their intervals). Under assess_group_angle, as first asked, missed
# the sets of specific components at 1.5 rows a column, whose directions
# turn by 20-30 degrees and their v's by 25-45. Members whose direction
# turns as much as their v are left out and the others' space split anew:
# with many columns, the run of overlapping intervals of the specific
# components goes on into the noise above 1, whose directions no input
# defines, and these kept the whole run from being split.
split_set <- function(k, fit_band, fit_total, band, total, M) {
  turns <- apply(M[k, k, , drop = FALSE], 3L, function(m) turn_degrees(diag(m) / sqrt(colSums(m^2))))
  v_turn <- apply(matrix(turns, length(k)), 1L, stats::median)
  unstable <- v_turn >= assess_group_angle
  k <- k[unstable]
  v_turn <- v_turn[unstable]
  repeat {
    if (length(k) < 2L) return(NULL)
    s <- split_directions(k, fit_band, band, total, M)
    apart <- apply(s$turn, 1L, stats::median) < v_turn
    if (all(apart)) {
      return(list(at = k, basis = s$basis, fit = along_directions(s$C0, s$basis, fit_total), reps = s$reps))
    }
    k <- k[apart]
    v_turn <- v_turn[apart]
  }
}

# The angle in degrees of a cosine's absolute value.
turn_degrees <- function(x) acos(pmin(1, abs(x))) * 180 / pi

# The inputs' basis of the space of the components k (see split_set()) in
# the fit (`basis`, from its shares between them, C0) and in each
# replicate, each replicate's direction's turn from the fit's (k x B) and
# the replicates' shares and fractions explained along them (`reps`).
split_directions <- function(k, fit_band, band, total, M) {
  C0 <- band_block(fit_band, k)
  N <- length(C0) - 1L
  R0 <- joint_diagonaliser(C0[seq_len(N)])
  R0 <- R0[, match_components(R0), drop = FALSE]
  R0 <- R0 * rep(ifelse(diag(R0) < 0, -1, 1), each = nrow(R0))
  B <- dim(band)[4L]
  turn <- matrix(NA_real_, length(k), B)
  out <- list(share = array(NA_real_, c(N, length(k), B)), explained = array(NA_real_, c(N, length(k), B)))
  for (b in seq_len(B)) {
    C <- band_block(array(band[, , , b], dim(band)[-4L]), k)
    Q <- joint_diagonaliser(C[seq_len(N)])
    # Within the space: what the replicate's leans out of it is its v's
    # turn, not its directions'.
    Mk <- M[k, k, b]
    cosm <- crossprod(R0, unit_columns(Mk) %*% Q)
    to <- match_components(cosm)
    turn[, b] <- turn_degrees(cosm[cbind(seq_along(k), to)])
    d <- along_directions(C, Q[, to, drop = FALSE], total[, b])
    out$share[, , b] <- d$share
    out$explained[, , b] <- d$explained
  }
  list(C0 = C0, basis = R0, turn = turn, reps = out)
}

# The shares and fractions explained (N x k) of the directions Q (unit
# columns) of a set whose products are C (band_block(): the N inputs'
# shares, then the lengths u'FF'u), as strength_fractions() has them.
along_directions <- function(C, Q, total) {
  N <- length(C) - 1L
  share <- t(vapply(C[seq_len(N)], function(m) colSums(Q * (m %*% Q)), numeric(ncol(Q))))
  # Rounding takes the share of an input that holds none of a direction
  # a hair below 0 (and that of the input holding all of it above 1).
  share <- pmin(pmax(matrix(share, N), 0), 1)
  list(share = share, explained = share * rep(colSums(Q * (C[[N + 1L]] %*% Q)), each = N) / total)
}
