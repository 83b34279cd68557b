# Symmetric matrices as their lower triangles: what the jobs of a pass send
# back and what the replicates are built from.

# The symmetric n x n matrix of lower triangle `lower` (`full` as
# sym_index(n) gives it, for a caller that unpacks many).
unpack_lower <- function(lower, n, full = sym_index(n)$full) matrix(lower[full], n)

# Of the entries of an n x n matrix: those of its lower triangle (`low`), and
# for each entry, the position in `low` of it or its mirror (`full`).
sym_index <- function(n) {
  low <- which(lower.tri(diag(n), diag = TRUE))
  full <- matrix(0L, n, n)
  full[low] <- seq_along(low)
  full[upper.tri(full)] <- t(full)[upper.tri(full)]
  list(low = low, full = as.vector(full))
}
