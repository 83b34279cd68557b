# The null test: the inputs do not differ.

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
