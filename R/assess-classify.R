# The classes of the components: common, specific (and to which inputs),
# noise or undetermined.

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
