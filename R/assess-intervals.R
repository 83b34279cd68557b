# Intervals of the shares and of lambda from the replicates.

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
