# The noise test: each component's strength in each input (the fit's and
# the noise replicates'), which components may share a direction's
# strength, and the test per input (presence()).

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
