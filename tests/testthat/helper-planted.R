# Inputs with a known structure: G (N x n, columns summing to 1) holds the
# share g[i, k] of each input in direction k, in coordinates where the
# stacked Gram matrix is R'R. D_i = Q_i diag(sqrt(g_i)) Y' R.
planted <- function(G, rows, seed = 1) {
  set.seed(seed)
  n <- ncol(G)
  R <- diag(n) + matrix(rnorm(n * n, sd = 0.3), n)
  Y <- qr.Q(qr(matrix(rnorm(n * n), n)))
  D <- lapply(seq_len(nrow(G)), function(i) {
    Qi <- qr.Q(qr(matrix(rnorm(rows[i] * n), rows[i])))
    Qi %*% diag(sqrt(G[i, ]), n) %*% t(Y) %*% R
  })
  names(D) <- rownames(G)
  D
}

# The eigenvalue of a direction with shares g under weight p.
lambda_of <- function(g, p = 0) {
  N <- length(g)
  ((1 + N * p) * sum(1 / (g + p)) - N) / (N * (N - 1))
}

# Inputs D_i = U_i Sigma_i V' with a known V of condition number about kappa
# (columns of unit length), sigma and eigenvalues spread apart so that every
# component is well defined. Returns the truth in the order hogsvd() reports.
planted_kappa <- function(kappa, rows = c(20, 30, 25), n = 6, seed = 1) {
  set.seed(seed)
  N <- length(rows)
  Q1 <- qr.Q(qr(matrix(rnorm(n * n), n)))
  Q2 <- qr.Q(qr(matrix(rnorm(n * n), n)))
  V <- Q1 %*% diag(10^seq(0, -log10(kappa), length.out = n)) %*% t(Q2)
  V <- V / rep(sqrt(colSums(V^2)), each = n)
  a <- 1 + 0.4 * seq_len(n)
  sigma <- (a^rep(seq(1, -1, length.out = N), each = n) |> matrix(n) |> t()) *
    matrix(runif(N * n, 0.9, 1.1), N)
  D <- lapply(seq_len(N), function(i) {
    qr.Q(qr(matrix(rnorm(rows[i] * n), rows[i]))) %*% diag(sigma[i, ]) %*% t(V)
  })
  list(D = D, V = V, sigma = sigma, share = sweep(sigma^2, 2, colSums(sigma^2), "/"))
}

# The truth of a planted_kappa() case under weight p, in hogsvd()'s order.
planted_truth <- function(case, p = 0) {
  values <- apply(case$share, 2, lambda_of, p = p)
  ord <- order(values, decreasing = TRUE)
  list(values = values[ord], v = case$V[, ord], sigma = case$sigma[, ord])
}

# Three inputs of 400 rows in 5 orthogonal columns V: two components of one
# eigenvalue isolated to a and to b (shares 0.9 there), two of equal shares
# and one between.
isolated_pair <- function() {
  set.seed(3)
  n <- 5
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  share <- cbind(c(0.9, 0.05, 0.05), c(0.05, 0.9, 0.05), 1 / 3, 1 / 3, c(0.5, 0.3, 0.2))
  D <- lapply(1:3, function(i) matrix(rnorm(400 * n), 400) %*% (sqrt(3 * share[i, ]) * t(V)))
  names(D) <- c("a", "b", "c")
  list(D = D, V = V, share = share)
}
