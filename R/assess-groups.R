# Groups of components whose eigenvectors the replicates cannot tell
# apart, and what is reported for a group's members.

# Components share a group where the replicates cannot tell their
# eigenvectors apart, however close or far their eigenvalues: in the fit's
# order, a component joins the group before it when the replicates turn it
# and one of the group's members within their plane by a median angle of
# at least assess_group_angle degrees: matched, a pair turns by at most 45
# degrees, where its match is a coin flip. Eigenvectors the replicates tell
# apart barely turn, and those that turn part of the way keep their own
# intervals, which the turning widens. `M` holds the replicates' matched eigenvectors in the fit's
# orthonormal coordinates (n x n x replicates). Numbered from 1.
pattern_groups <- function(M) {
  n <- dim(M)[1L]
  group <- c(1L, integer(n - 1L))
  for (j in seq_len(n)[-1L]) {
    members <- which(group == group[j - 1L])
    turned <- vapply(members, function(i) {
      off <- sqrt(M[j, i, ]^2 + M[i, j, ]^2)
      stats::median(atan2(off, sqrt(M[i, i, ]^2 + M[j, j, ]^2))) * 180 / pi
    }, 0)
    group[j] <- group[j - 1L] + (max(turned) < assess_group_angle)
  }
  group
}

# The members of a group are resolved when each one's fitted share is
# within the noise of its own replicates (at the Bonferroni level over the
# inputs) from the group's: the space's shares then describe every member.
# Members that differ, such as components of one space carried by different
# inputs, are not. A component of its own is resolved.
resolved_members <- function(fit_share, shares, group_share, group, level, N) {
  spread <- apply(shares, c(1L, 2L), stats::sd)
  z <- stats::qnorm(1 - (1 - level) / (2 * N))
  near <- colSums(abs(fit_share - group_share) <= z * spread) == nrow(fit_share)
  as.vector(tapply(near, group, all)[group])
}

# The groups with the components `apart` each in a group of its own,
# numbered from 1 in order.
apart_from_group <- function(group, apart) {
  key <- ifelse(apart, -seq_along(group), group)
  match(key, unique(key))
}

# Per column of s (N x n), the mean over the column's group.
group_means <- function(s, group) group_span(s, group, rowMeans)

# Per column of s (N x n), `f` of the columns of the column's group (f
# takes their N x k matrix to one value per row).
group_span <- function(s, group, f) {
  s <- matrix(s, ncol = length(group))
  for (g in unique(group[duplicated(group)])) {
    k <- which(group == g)
    s[, k] <- f(s[, k, drop = FALSE])
  }
  s
}

# Median over the replicates of the largest angle (degrees) between the space
# of each component's group, spanned by its v, and the replicate's. The
# replicate's matched eigenvectors are Z0 M in z coordinates, so its v span
# F'Z0 M.
group_angles <- function(reps, ok, group) {
  n <- length(group)
  out <- numeric(n)
  for (g in unique(group)) {
    k <- which(group == g)
    Q0 <- qr.Q(qr(reps$V0[, k, drop = FALSE]))
    a <- vapply(which(ok), function(b) {
      Qb <- qr.Q(qr(reps$FZ0 %*% reps$M[, k, b]))
      sv <- svd(crossprod(Q0, Qb), nu = 0L, nv = 0L)$d
      acos(min(1, max(0, min(sv))))
    }, numeric(1L))
    out[k] <- stats::median(a) * 180 / pi
  }
  out
}
