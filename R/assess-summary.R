# From the matched replicates to the assessment: the groups, intervals,
# split directions, null and noise tests and classes, joined into one
# object.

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
