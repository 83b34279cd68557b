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
