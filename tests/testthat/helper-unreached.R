# Case `seed` of the directions only a square input reaches: n columns
# (3-12), `wide` inputs of k_i rows with sum(k) < n, the square input's
# singular values spread evenly in log from 1 to 1 / kappa, kappa cycling
# through 1, 1e2, ..., 1e8 with the seed. Also read by
# bench/accuracy-near-square.R, which sweeps many seeds.
unreached_case <- function(seed, wide = 1L) {
  set.seed(seed)
  n <- sample(3:12, 1L)
  k <- sample(seq_len((n - 1L) %/% wide), wide, replace = TRUE)
  kappa <- 10^(2 * (seed %% 5))
  orth <- function() qr.Q(qr(matrix(rnorm(n * n), n)))
  a <- orth() %*% diag(10^seq(0, -log10(kappa), length.out = n)) %*% t(orth())
  D <- c(list(square = a), lapply(k, function(r) matrix(rnorm(r * n), r)))
  names(D)[-1L] <- paste0("wide", seq_len(wide))
  list(D = D, n = n, k = k, kappa = kappa)
}
