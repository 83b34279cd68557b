# From the matched replicates to the assessment: intervals, groups,
# stability, the null band and the classification.

summarise_assessment <- function(object, reps, settings) {
  labels <- names(object$rows)
  comp <- names(object$values)
  ok <- kept_replicates(reps)
  values <- reps$values[, ok$boot, drop = FALSE]
  shares <- reps$share[, , ok$boot, drop = FALSE]
  lam <- interval(values, settings$level)
  group <- value_groups(lam, object$values)
  sh <- share_intervals(object$share, shares, group, settings$level, settings$N)
  null_values <- reps$null_values[, ok$null, drop = FALSE]
  test <- null_test(object$values, null_values, settings$level)
  cls <- classify(sh$share, sh$adj, test$p_adjusted, 1 - settings$level, labels)
  table <- data.frame(component = comp, lambda = unname(object$values),
                      lambda_lower = lam[, 1L], lambda_upper = lam[, 2L], group = group,
                      null_lower = test$band[, 1L], null_upper = test$band[, 2L],
                      p_value = test$p_value, p_adjusted = test$p_adjusted,
                      stability = apply(reps$cos[, ok$boot, drop = FALSE], 1L, stats::median),
                      angle = group_angles(reps, ok$boot, group), class = cls$class,
                      specific_to = cls$specific_to,
                      stringsAsFactors = FALSE)
  rownames(table) <- comp
  name <- function(m) {
    dimnames(m) <- list(labels, comp)
    m
  }
  structure(list(
    table = table, share = name(sh$share), share_lower = name(sh$iv$lower), share_upper = name(sh$iv$upper),
    share_lower_adj = name(sh$adj$lower), share_upper_adj = name(sh$adj$upper),
    replicates = list(values = values, share = shares, null_values = null_values),
    B = settings$B, null = settings$null, level = settings$level, seed = settings$seed,
    scaling = settings$rule, weight = settings$weight, rows = object$rows,
    failed = c(bootstrap = sum(!ok$boot), null = sum(!ok$null))),
    class = "hogsvd_assessment")
}

# The replicates that kept their rank (bootstrap and null); too few of
# either give no interval or band.
kept_replicates <- function(reps) {
  ok <- list(boot = !is.na(reps$values[1L, ]), null = !is.na(reps$null_values[1L, ]))
  if (sum(ok$boot) < assess_min_replicates || sum(ok$null) < assess_min_replicates) {
    abort(sprintf(paste0(
      "Too few replicates kept their rank (%d of %d bootstrap, %d of %d null; at least %d of ",
      "each are needed); use a positive `weight` in hogsvd()."),
      sum(ok$boot), length(ok$boot), sum(ok$null), length(ok$null), assess_min_replicates),
      "tarnwick_rank_error")
  }
  ok
}

# The group means of the fit's shares and their intervals, at `level`
# (`iv`) and at the Bonferroni level over the N inputs (`adj`): the share
# plus or minus a normal quantile times the replicates' standard deviation.
# It holds the estimate however skewed the replicates are (a percentile
# interval need not), and percentiles as far out as the Bonferroni level are
# unstable for a few hundred replicates.
share_intervals <- function(fit_share, shares, group, level, N) {
  share <- group_means(fit_share, group)
  rep_share <- array(apply(shares, 3L, group_means, group = group), dim(shares))
  spread <- apply(rep_share, c(1L, 2L), stats::sd)
  around <- function(lv) {
    half <- stats::qnorm(1 - (1 - lv) / 2) * spread
    list(lower = pmax(share - half, 0), upper = pmin(share + half, 1))
  }
  list(share = share, iv = around(level), adj = around(1 - (1 - level) / N))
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

# Percentile intervals, one per row of x (replicates in columns).
interval <- function(x, level) {
  a <- (1 - level) / 2
  t(apply(x, 1L, stats::quantile, probs = c(a, 1 - a), names = FALSE, na.rm = TRUE))
}

# Components whose eigenvalues the replicates cannot tell apart share a
# group: a group starts at a component (in the fit's order, values
# decreasing) and takes the next ones while each one's interval overlaps the
# previous member's and reaches the first member's interval extended below
# by as much as the first's eigenvalue lies above its lower end. Noise
# spreads eigenvalues that are equal in the population, and the replicates'
# intervals follow each spread value (the largest above, the smallest
# below), so against the first member's interval alone such a group is often
# split and the split members' shares are biased; the bound keeps a chain of
# close neighbours from joining components the replicates do tell apart.
# Numbered from 1.
value_groups <- function(lam, values) {
  n <- nrow(lam)
  group <- integer(n)
  g <- 0L
  k <- 1L
  while (k <= n) {
    g <- g + 1L
    j <- k + 1L
    while (j <= n && lam[j, 2L] >= lam[j - 1L, 1L] && lam[j, 1L] <= lam[j - 1L, 2L] &&
           lam[j, 2L] >= 2 * lam[k, 1L] - values[k]) j <- j + 1L
    group[k:(j - 1L)] <- g
    k <- j
  }
  group
}

# Per column of s (N x n), the mean over the column's group.
group_means <- function(s, group) {
  s <- matrix(s, ncol = length(group))
  for (g in unique(group[duplicated(group)])) {
    k <- which(group == g)
    s[, k] <- rowMeans(s[, k, drop = FALSE])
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

# The classification of each component (see assess(), "Classification").
classify <- function(share, adj, p_adjusted, alpha, labels) {
  N <- nrow(share)
  n <- ncol(share)
  even <- 1 / N
  # Next to absent: significantly less than a fraction of an equal share.
  below <- adj$upper < even / common_band
  holds <- adj$lower <= even & adj$upper >= even &
    adj$lower >= even / common_band & adj$upper <= even * common_band
  class <- rep("undetermined", n)
  specific_to <- rep("", n)
  nb <- colSums(below)
  specific <- p_adjusted <= alpha & nb > 0L & nb < N
  common <- !specific & colSums(holds) == N
  class[common] <- "common"
  class[specific] <- "specific"
  specific_to[specific] <- vapply(which(specific), function(k) {
    paste(labels[!below[, k]], collapse = "+")
  }, "")
  list(class = class, specific_to = specific_to)
}
