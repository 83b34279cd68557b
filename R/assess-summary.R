# From the matched replicates to the assessment: intervals, groups,
# stability, the null band, the noise test and the classification.

summarise_assessment <- function(object, reps, settings) {
  labels <- names(object$rows)
  comp <- names(object$values)
  ok <- kept_replicates(reps)
  values <- reps$values[, ok$boot, drop = FALSE]
  M <- reps$M[, , ok$boot, drop = FALSE]
  group <- pattern_groups(M)
  gauss <- reps$gauss_values[, ok$gauss, drop = FALSE]
  lam <- lambda_intervals(object$values, values, gauss, settings$level, object$lambda_max)
  # Where lambda may be 1, the shares may all be equal.
  equal <- reaches_one(lam)
  sp <- split_components(list(share = object$share, shares = reps$share[, , ok$boot, drop = FALSE],
                              explained = reps$fit_explained,
                              explained_reps = reps$explained[, , ok$boot, drop = FALSE]), reps, M, lam, ok$boot)
  group <- apart_from_group(group, sp$split)
  sh <- share_intervals(sp$share, sp$shares, group, settings$level, settings$N, reaches = equal)
  # Each component's own fraction, and its own replicates' spread (that of a
  # group's member includes its turns within the group).
  ex <- share_intervals(sp$explained, sp$explained_reps, seq_len(settings$n), settings$level, settings$N)
  resolved <- resolved_members(sp$share, sp$shares, sh$share, group, settings$level, settings$N)
  null_values <- reps$null_values[, ok$null, drop = FALSE]
  test <- null_test(object$values, null_values, settings$level)
  present <- presence(reps, ok$noise, sp, lam, unshared(lam, sh$iv), settings$level)
  cls <- classify(sh$share, sh$adj, test$p_adjusted, settings$level, labels, resolved,
                  present$present, sh$replicates, equal)
  table <- data.frame(component = comp, lambda = unname(object$values),
                      lambda_lower = lam[, 1L], lambda_upper = lam[, 2L], group = group,
                      split = sp$split, resolved = resolved,
                      null_lower = test$band[, 1L], null_upper = test$band[, 2L],
                      p_value = test$p_value, p_adjusted = test$p_adjusted,
                      stability = apply(reps$cos[, ok$boot, drop = FALSE], 1L, stats::median),
                      angle = group_angles(reps, ok$boot, group), class = cls$class,
                      specific_to = cls$specific_to, signal_in = cls$signal_in,
                      stringsAsFactors = FALSE)
  rownames(table) <- comp
  name <- function(m) array(m, dim(m), list(labels, comp))
  new_assessment(
    table = table, share = name(sh$share), share_lower = name(sh$iv$lower), share_upper = name(sh$iv$upper),
    share_lower_adj = name(sh$adj$lower), share_upper_adj = name(sh$adj$upper),
    explained = name(sp$explained), explained_lower = name(ex$iv$lower),
    explained_upper = name(ex$iv$upper), along = name(present$along), noise_p = name(present$p), noise_p_adjusted = name(present$p_adjusted),
    present = name(present$present), carries = name(cls$carries),
    v = split_patterns(object$v, reps$FZ0, sp$bases, isTRUE(object$center)),
    replicates = list(values = values, share = sp$shares, explained = sp$explained_reps, null_values = null_values,
                      noise_strength = present$strength, gauss_values = gauss),
    B = settings$B, null = settings$null, noise = settings$noise, level = settings$level, seed = settings$seed,
    scaling = settings$rule, weight = settings$weight, rows = object$rows,
    failed = c(bootstrap = sum(!ok$boot), null = sum(!ok$null), noise = sum(!ok$noise),
               gaussian = sum(!ok$gauss)))
}

# The noise test (noise_test()) of each component in each input, with the
# noise replicates `ok` (their strengths, `strength`): of the fit's
# `explained` for a component no other shares a direction's strength with
# (`alone`) and for a split one (its own direction's), else of its `along`,
# turned within the set of those whose lambda interval reaches 1 (`lam`):
# equal shares, where common components and the noise shared by the
# inputs mix freely. A set whose every member is present in some input
# with the directions taken in turn holds no noise to keep apart, and
# stays so: turned, the weakest of a few strong components of equal shares
# is left weaker than any of them (measured: more of them were missed).
# Returns the `along` it used too.
presence <- function(reps, ok, sp, lam, alone, level) {
  alone <- alone | sp$split
  sets <- equal_share_sets(lam, alone)
  cuts <- noise_cuts(length(sets))
  first <- min(which(sets == 0L), length(sets))
  strength <- reps$noise_strength[, , max(which(cuts <= first)), ok, drop = FALSE]
  dim(strength) <- dim(strength)[-3L]
  test <- function(along) {
    fit <- noise_strength(list(along = along, explained = sp$explained), alone)
    c(noise_test(fit, strength, level), list(strength = strength, along = along))
  }
  in_turn <- test(within_sets(reps$fit_grams, seq_along(sets), reps$fit_order))
  in_set <- sets == 0L
  if (!any(in_set) || all(colSums(in_turn$present[, in_set, drop = FALSE]) > 0L)) return(in_turn)
  test(within_sets(reps$fit_grams, sets, reps$fit_order))
}

# The replicates that kept their rank (bootstrap, null, noise and
# Gaussian); too few of any give no interval, band or test.
kept_replicates <- function(reps) {
  ok <- list(boot = !is.na(reps$values[1L, ]), null = !is.na(reps$null_values[1L, ]),
             noise = !is.na(reps$noise_strength[1L, 1L, 1L, ]), gauss = !is.na(reps$gauss_values[1L, ]))
  if (any(vapply(ok, sum, 0L) < assess_min_replicates)) {
    abort(sprintf(paste0(
      "Too few replicates kept their rank (%d of %d bootstrap, %d of %d null, %d of %d noise, ",
      "%d of %d Gaussian; at least %d of each are needed); use a positive `weight` in hogsvd()."),
      sum(ok$boot), length(ok$boot), sum(ok$null), length(ok$null), sum(ok$noise), length(ok$noise),
      sum(ok$gauss), length(ok$gauss), assess_min_replicates), "tarnwick_rank_error")
  }
  ok
}

# The group means of the fit's shares and their intervals, at `level`
# (`iv`) and at the Bonferroni level over the N inputs (`adj`). A
# component's own interval is its share plus or minus a normal quantile
# times its replicates' standard deviation (for a member of a group the
# larger of its own and its group mean's): it holds the estimate however
# skewed the replicates are (a percentile interval need not), and
# percentiles as far out as the Bonferroni level are unstable for a few
# hundred replicates. A member of a group takes the span of its members'
# own intervals: the replicates cannot tell them apart, so its population
# share may be any of theirs (the group mean's own interval covered them
# 72 % of the time with 1.5 rows a column, measured). Where a component's
# lambda interval reaches 1 (`reaches`), its shares may all be equal, so
# each interval reaches 1/N: the fitted shares of noise lie far from equal
# with few rows for the columns, and no replicate draws them back.
share_intervals <- function(fit_share, shares, group, level, N, reaches = FALSE) {
  share <- group_means(fit_share, group)
  rep_share <- array(apply(shares, 3L, group_means, group = group), dim(shares))
  spread <- pmax(apply(rep_share, c(1L, 2L), stats::sd), apply(shares, c(1L, 2L), stats::sd))
  around <- function(lv) {
    half <- stats::qnorm(1 - (1 - lv) / 2) * spread
    lower <- group_span(fit_share - half, group, function(m) apply(m, 1L, min))
    upper <- group_span(fit_share + half, group, function(m) apply(m, 1L, max))
    lower[, reaches] <- pmin(lower[, reaches], 1 / N)
    upper[, reaches] <- pmax(upper[, reaches], 1 / N)
    list(lower = pmax(lower, 0), upper = pmin(upper, 1))
  }
  list(share = share, iv = around(level), adj = around(1 - (1 - level) / N), replicates = rep_share)
}

# The null: the k-th largest eigenvalue of the fit against the null
# replicates' k-th largest, p-values adjusted by their running maximum from
# the largest eigenvalue down, and the null band at `level`.
null_test <- function(fit_values, null_values, level) {
  rank_k <- rank(-fit_values, ties.method = "first")
  beyond <- rowSums(null_values[rank_k, , drop = FALSE] >= fit_values)
  p_value <- (1 + beyond) / (1 + ncol(null_values))
  p_adjusted <- p_value
  p_adjusted[order(rank_k)] <- cummax(p_value[order(rank_k)])
  list(p_value = p_value, p_adjusted = p_adjusted, band = interval(null_values[rank_k, , drop = FALSE], level))
}

# The noise test's statistic, per input and component (N x n): one of the
# two fractions of the input's sum of squares (strength_fractions()). Each
# misses what the other sees. Among components of one eigenvalue and one
# share profile (common ones and shared noise near 1), sigma^2 splits a
# direction's strength among nearly parallel v, each below noise, and gives
# noise that leans on a strong direction a part of it; `along` counts it
# once, in full where turned within their set (within_sets()). Taken in
# turn, though, a component whose v leans on stronger ones (a V far from
# orthogonal) keeps little of its own, while its sigma^2 still shows it. So
# a component that shares its eigenvalue and share profile with no other
# (`alone`, unshared()) is judged by its `explained`, the others by their
# `along`.
noise_strength <- function(fractions, alone) {
  fractions$along[, alone] <- fractions$explained[, alone]
  fractions$along
}

# A noise replicate's strengths, whose set of components of equal shares
# is not known: for each cut of noise_cuts(), the largest of its
# `explained`, its `along` and its `along` with its components from the
# cut down one set, at least what any gives, so that the test stays within
# its level for each; sorted within each input (N x n x cuts). The fit's
# set is its lowest components, and presence() takes the cut at or above
# its first.
replicate_strengths <- function(fractions) {
  n <- ncol(fractions$along)
  base <- pmax(fractions$along, fractions$explained)
  vapply(noise_cuts(n), function(cut) {
    sets <- ifelse(seq_len(n) >= cut, 0L, seq_len(n))
    sorted_rows(pmax(base, within_sets(fractions$grams, sets, fractions$order)))
  }, base)
}

# Each row of m sorted decreasingly (a noise replicate's strengths, ranked
# within each input).
sorted_rows <- function(m) matrix(t(apply(m, 1L, sort, decreasing = TRUE)), nrow(m))

# Where the noise replicates' sets begin (components in decreasing lambda):
# assess_noise_cuts of them, evenly spread from the first to the last, the
# last (no set) always among them.
noise_cuts <- function(n) unique(round(seq(1, n, length.out = min(n, assess_noise_cuts))))

# The set within_sets() turns: the components, not `alone`, whose lambda
# interval (lam, n x 2) reaches 1; each other one in a set of its own.
equal_share_sets <- function(lam, alone) ifelse(reaches_one(lam) & !alone, 0L, seq_along(alone))

# Components no other can share a direction's strength with: none has both a
# lambda interval and, in every input, a share interval that overlap its
# own (lam: n x 2; iv: the shares' intervals, N x n each). Components of
# one eigenvalue and one share profile, such as common ones and shared
# noise near 1, can be turned into one another within their space at no
# cost to T, and their sigma^2 split what lies there; components of one
# eigenvalue carried by different inputs cannot.
unshared <- function(lam, iv) {
  meet <- function(lo, hi) outer(lo, hi, `<=`) & t(outer(lo, hi, `<=`))
  same <- meet(lam[, 1L], lam[, 2L])
  for (i in seq_len(nrow(iv$lower))) same <- same & meet(iv$lower[i, ], iv$upper[i, ])
  rowSums(same) == 1L
}

# Parallel analysis per input, like with like: input i's strengths
# (noise_strength()), ranked over the components, against the noise
# replicates' of the same rank (`noise_strength`, N x n x replicates, sorted
# within each input), stepped down from the largest as null_test() does;
# a component is present in an input at the Bonferroni level over the N
# inputs. N x n matrices.
noise_test <- function(fit_strength, noise_strength, level) {
  N <- nrow(fit_strength)
  p <- p_adjusted <- fit_strength
  for (i in seq_len(N)) {
    test <- null_test(fit_strength[i, ], matrix(noise_strength[i, , ], ncol(fit_strength)), level)
    p[i, ] <- test$p_value
    p_adjusted[i, ] <- test$p_adjusted
  }
  list(p = p, p_adjusted = p_adjusted, present = p_adjusted <= (1 - level) / N)
}

# Percentile intervals, one per row of x (replicates in columns).
interval <- function(x, level) {
  a <- (1 - level) / 2
  t(apply(x, 1L, stats::quantile, probs = c(a, 1 - a), names = FALSE, na.rm = TRUE))
}

# Bias-corrected normal intervals of log lambda, one per component (a
# member of a group included: the group's mean lambda covered its members'
# less often, measured), from two sets of replicates: the bootstrap ones
# (`values`) and the Gaussian ones (`gauss`, n x replicates each). Noise
# raises an eigenvalue, in the replicates as in the fit, so the replicates'
# mean shift above the estimate is taken off it, where a percentile
# interval adds it on (and lies above the estimate near 1); the half-width
# is the normal quantile times the replicates' standard deviation. Each set
# falls short in its own way, so the interval spans both sets' corrected
# centres, with the larger spread of the two: with few rows for the
# columns (m near n) the inverse Gram matrices raise lambda by a large
# factor, which the bootstrap's reweighted rows reproduce only in part and
# Gaussian rows drawn from the data's Gram matrices reproduce; rows with
# heavy tails add spread and bias that only the bootstrap sees (measured in
# bench/assess-lambda.R). Where the two disagree the bias is not known
# better than that: the larger shift alone took off too much about as
# often as too little, and covered 91.7 % at 1.5 rows a column (the grid's
# cell (i), 100 draws), where spanning both covers 96.5 %. On the log
# scale, as lambda spans orders of magnitude and is positive; the ends are
# clamped to [1, top], since 1 <= lambda <= lambda_max always.
lambda_intervals <- function(fit_values, values, gauss, level, top = Inf) {
  est <- log(fit_values)
  l <- log(values)
  g <- log(gauss)
  boot <- 2 * est - rowMeans(l)
  drawn <- 2 * est - rowMeans(g)
  spread <- pmax(apply(l, 1L, stats::sd), apply(g, 1L, stats::sd))
  half <- stats::qnorm(1 - (1 - level) / 2) * spread
  pmin(exp(pmax(cbind(pmin(boot, drawn) - half, pmax(boot, drawn) + half), 0)), top)
}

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

# The classification of each component (see assess(), "Classification"),
# with `present` the noise test's N x n verdicts, `reps` the replicates'
# shares (N x n x replicates, as the shares are reported: group means) and
# `equal` whether each component's lambda interval reaches 1, where its
# shares may all be equal. That joint test, not each share's interval
# within a band around 1/N, makes a component present everywhere common:
# with few rows in one input the band missed nearly every planted common
# component (and, once a group's intervals span its members', most
# common components among shared noise), measured.
classify <- function(share, adj, p_adjusted, level, labels, resolved, present, reps, equal) {
  N <- nrow(share)
  n <- ncol(share)
  alpha <- 1 - level
  carriers <- carrying(present, share, adj$upper, reps, level)
  signal <- colSums(present) > 0L
  apart <- held_apart(share, reps, carriers, level)
  # An unresolved member has no shares of its own to be specific by; being
  # common rests on its own presence and lambda interval, not on shares.
  specific <- signal & resolved & p_adjusted <= alpha & colSums(carriers) > 0L & colSums(carriers) < N & apart
  common <- signal & colSums(present) == N & equal
  class <- rep("undetermined", n)
  class[!signal] <- "noise"
  class[common] <- "common"
  class[specific] <- "specific"
  joined <- function(m) vapply(seq_len(n), function(k) paste(labels[m[, k]], collapse = "+"), "")
  list(class = class, specific_to = ifelse(specific, joined(carriers), ""), signal_in = joined(present),
       carries = carriers)
}

# The inputs that carry each component (N x n): present above noise, not
# significantly below an equal share (the upper end of its share's
# interval at the Bonferroni level, `upper`, under 1 / N), and not a small
# share (under assess_leaning_share of an equal one) surely below that of
# every input holding at least an equal share (the replicates' `reps`
# spread of the difference, at the Bonferroni level). With few rows a
# component's fitted v leans on the strong directions of the inputs it is
# not specific to, so their sum of squares along it is above what permuted
# data (which have none to lean on) give; its shares, which compare the
# inputs along the same v, tell them apart (measured on the grid's cell
# (i), 24 draws: half an equal share as the bound found 73 % of the
# specific components, an equal share 80 %, with small shares 84 %).
carrying <- function(present, share, upper, reps, level) {
  N <- nrow(present)
  z <- stats::qnorm(1 - (1 - level) / (2 * N))
  carries <- present & !(upper < 1 / N)
  for (k in seq_len(ncol(share))) {
    full <- carries[, k] & share[, k] >= 1 / N
    if (!any(full)) next
    weakest <- which(full)[which.min(share[full, k])]
    R <- matrix(reps[, k, ], N)
    gap <- share[weakest, k] - share[, k] - z * apply(t(R) - R[weakest, ], 2L, stats::sd)
    carries[, k] <- carries[, k] & !(share[, k] < assess_leaning_share / N & gap > 0)
  }
  carries
}

# Whether the inputs that do not carry a component hold less than their
# equal part of it together: the upper end of the interval of their summed
# share (the replicates' spread, at the Bonferroni level over the inputs)
# under (N - c) / N for c carriers. A component with equal shares that is
# merely below noise in some inputs, among their stronger components, is
# then not specific to the others; one of which the others each hold a
# little is, however uncertain each small share is on its own (each one's
# interval under 1/N asked too much: it missed most specific components
# at a signal-to-noise ratio of 2, measured).
held_apart <- function(share, reps, carriers, level) {
  N <- nrow(share)
  z <- stats::qnorm(1 - (1 - level) / (2 * N))
  vapply(seq_len(ncol(share)), function(k) {
    rest <- !carriers[, k]
    if (!any(rest) || all(rest)) return(FALSE)
    sums <- colSums(matrix(reps[rest, k, ], sum(rest)))
    sum(share[rest, k]) + z * stats::sd(sums) < sum(rest) / N
  }, NA)
}

