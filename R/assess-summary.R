# From the matched replicates to the assessment: intervals, groups,
# stability, the null band and the classification.

summarise_assessment <- function(object, reps, settings) {
  N <- settings$N
  n <- settings$n
  level <- settings$level
  alpha <- 1 - level
  labels <- names(object$rows)
  comp <- names(object$values)
  ok <- !is.na(reps$values[1L, ])
  ok_null <- !is.na(reps$null_values[1L, ])
  if (sum(ok) < assess_min_replicates || sum(ok_null) < assess_min_replicates) {
    abort(sprintf(paste0(
      "Too few replicates kept their rank (%d of %d bootstrap, %d of %d null; at least %d of ",
      "each are needed); use a positive `weight` in hogsvd()."),
      sum(ok), length(ok), sum(ok_null), length(ok_null), assess_min_replicates),
      "tarnwick_rank_error")
  }
  values <- reps$values[, ok, drop = FALSE]
  shares <- reps$share[, , ok, drop = FALSE]
  lam <- interval(values, level)
  group <- value_groups(lam, object$values)
  # Group means of the shares, for the fit and for each replicate.
  share <- group_means(object$share, group)
  rep_share <- array(apply(shares, 3L, group_means, group = group), dim(shares))
  # The share plus or minus a normal quantile times the replicates' standard
  # deviation: it holds the estimate however skewed the replicates are (a
  # percentile interval need not), and percentiles as far out as the
  # Bonferroni level are unstable for a few hundred replicates.
  spread <- apply(rep_share, c(1L, 2L), stats::sd)
  around <- function(lv) {
    half <- stats::qnorm(1 - (1 - lv) / 2) * spread
    list(lower = pmax(share - half, 0), upper = pmin(share + half, 1))
  }
  iv <- around(level)
  adj <- around(1 - alpha / N)
  # The null: the k-th largest eigenvalue against the null's k-th largest.
  null_values <- reps$null_values[, ok_null, drop = FALSE]
  rank_k <- rank(-object$values, ties.method = "first")
  beyond <- rowSums(null_values[rank_k, , drop = FALSE] >= object$values)
  p_value <- (1 + beyond) / (1 + ncol(null_values))
  p_adjusted <- p_value
  p_adjusted[order(rank_k)] <- cummax(p_value[order(rank_k)])
  band <- interval(null_values[rank_k, , drop = FALSE], level)
  angles <- group_angles(reps, ok, group)
  cls <- classify(share, adj, p_adjusted, alpha, labels)
  table <- data.frame(component = comp, lambda = unname(object$values),
                      lambda_lower = lam[, 1L], lambda_upper = lam[, 2L], group = group,
                      null_lower = band[, 1L], null_upper = band[, 2L],
                      p_value = p_value, p_adjusted = p_adjusted,
                      stability = apply(reps$cos[, ok, drop = FALSE], 1L, stats::median),
                      angle = angles, class = cls$class, inputs = cls$inputs,
                      stringsAsFactors = FALSE)
  rownames(table) <- comp
  name <- function(m) {
    dimnames(m) <- list(labels, comp)
    m
  }
  structure(list(
    table = table, share = name(share), share_lower = name(iv$lower), share_upper = name(iv$upper),
    share_lower_adj = name(adj$lower), share_upper_adj = name(adj$upper),
    replicates = list(values = values, share = shares, null_values = null_values),
    B = settings$B, null = settings$null, level = level, seed = settings$seed,
    scaling = settings$rule, weight = settings$weight, rows = object$rows,
    failed = c(bootstrap = sum(!ok), null = sum(!ok_null))),
    class = "hogsvd_assessment")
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
  inputs <- rep("", n)
  nb <- colSums(below)
  specific <- p_adjusted <= alpha & nb > 0L & nb < N
  common <- !specific & colSums(holds) == N
  class[common] <- "common"
  class[specific] <- "specific"
  inputs[specific] <- vapply(which(specific), function(k) {
    paste(labels[!below[, k]], collapse = "+")
  }, "")
  list(class = class, inputs = inputs)
}
