# The sum calcNormS computes, written out in plain R.
plain_s <- function(D, p = 0) {
  N <- length(D)
  A <- lapply(D, crossprod)
  # With a weight p, each A_i regularised as A_i + p A'A (A the inputs stacked by rows).
  if (p > 0) A <- lapply(A, function(a) a + p * Reduce(`+`, A))
  S <- matrix(0, ncol(A[[1]]), ncol(A[[1]]))
  for (i in seq_len(N - 1)) {
    for (j in seq(i + 1, N)) {
      S <- S + A[[i]] %*% solve(A[[j]]) + A[[j]] %*% solve(A[[i]])
    }
  }
  S / (N * (N - 1))
}

random_inputs <- function(N, n, rows = n + 3) {
  lapply(seq_len(N), function(i) matrix(rnorm(rows * n), rows, n))
}

# The error a call raises (NULL if none), its console line kept off the log.
error_of <- function(expr) {
  e <- NULL
  capture.output(e <- tryCatch({
    expr
    NULL
  }, error = identity), type = "message")
  e
}

# What the call writes to R's error console.
console_of <- function(expr) {
  capture.output(try(expr, silent = TRUE), type = "message")
}

# The value of the last expression of `code`, run in a fresh R whose thread
# team has `threads` members; a child that runs longer than `timeout` seconds
# is stopped and fails the test.
in_child <- function(code, threads, timeout = child_timeout) {
  skip_without_child()
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(result))
  res <- run_child(c("value <- local({", code, "})", sprintf("saveRDS(value, %s)", deparse(result))),
                   threads = threads, timeout = timeout)
  if (res$status != 0L) stop("child R failed:\n", paste(res$out, collapse = "\n"))
  readRDS(result)
}

# An assessment of `fit` whose components S (two) are split, their patterns
# the fit's pair turned by `angle` degrees in its plane, of unit length.
turned_assessment <- function(fit, D, S, angle) {
  a <- assess(fit, D, B = 20, null = 20, seed = 1)
  th <- angle * pi / 180
  P <- fit$v[, S] %*% matrix(c(cos(th), sin(th), -sin(th), cos(th)), 2)
  a$v <- fit$v
  a$v[, S] <- P / rep(sqrt(colSums(P^2)), each = nrow(P))
  a$table$split <- seq_along(fit$values) %in% S
  a
}
