# Accuracy of the directions one input alone reaches: a square input of
# condition up to 1e8 next to one or two wide ones (together fewer rows than
# columns), weight = 1. Along the directions outside the wide inputs' row
# spaces their sigma is zero in exact arithmetic; the figure is the largest
# of those sigma over the largest sigma of the fit, worst over the cases.
#
#   Rscript bench/accuracy-near-square.R               # 200 cases of each kind
#   Rscript bench/accuracy-near-square.R --pairs 40
#
# Run with R_LIBS pointing at the library tarnwick is installed in. Figures
# are printed, never asserted (tests/testthat/test-hogsvd-accuracy.R asserts
# a handful of these cases).

script_path <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", file_arg[1L]))
})
source(file.path(dirname(script_path), "setup.R"))
suppressMessages(library(tarnwick))

# The cases, unreached_case(seed, wide), as the tests build them.
source(file.path(dirname(dirname(script_path)), "tests", "testthat", "helper-unreached.R"))

# The largest sigma of the wide inputs along the n - sum(k) directions they
# do not reach (the smallest of their joint sigma) over the largest sigma.
unreached_sigma <- function(case) {
  s <- hogsvd(case$D, weight = 1, u = FALSE)$sigma
  wide <- sqrt(colSums(s[-1L, , drop = FALSE]^2))
  max(sort(wide)[seq_len(case$n - sum(case$k))]) / max(s)
}

pairs <- as.integer(opt("pairs", 200))
cat("tarnwick", as.character(packageVersion("tarnwick")), "from", dirname(find.package("tarnwick")), "\n")
cat("commit:", system2("git", c("-C", dirname(dirname(script_path)), "rev-parse", "--short", "HEAD"),
                      stdout = TRUE), "\n")
for (wide in 1:2) {
  res <- do.call(rbind, lapply(seq_len(pairs), function(seed) {
    case <- unreached_case(seed, wide)
    data.frame(seed = seed, n = case$n, k = toString(case$k), kappa = case$kappa,
               rel = unreached_sigma(case))
  }))
  cat(sprintf("\n%d cases, a square input and %d wide, weight = 1: largest unreached sigma / largest sigma\n",
              pairs, wide))
  by_kappa <- aggregate(rel ~ kappa, res, function(x) c(worst = max(x), median = median(x)))
  print(do.call(data.frame, by_kappa), digits = 3, row.names = FALSE)
  cat(sprintf("worst over all: %.2e (seed %d); worst over the first 40: %.2e\n",
              max(res$rel), res$seed[which.max(res$rel)], max(res$rel[res$seed <= 40])))
  cat("worst five:\n")
  print(head(res[order(-res$rel), ], 5), digits = 3, row.names = FALSE)
}

# What the refinement costs: hogsvd(weight = 1) where a square input owns
# many directions outright, and on the near-square family, where nothing is
# owned (median of five calls, s).
owned <- local({
  set.seed(1)
  n <- 300
  q <- function() qr.Q(qr(matrix(rnorm(n * n), n)))
  a <- rbind(q() %*% diag(10^seq(0, -4, length.out = n)) %*% t(q()), matrix(rnorm(300 * n), 300))
  list(square = a, wide1 = matrix(rnorm(100 * n), 100), wide2 = matrix(rnorm(100 * n), 100))
})
near_square <- local({
  set.seed(1)
  lapply(1:50, function(i) matrix(rnorm(400 * 300), 400) * rep(exp(rnorm(300, sd = 0.5)), each = 400))
})
timed <- function(D) median(replicate(5, system.time(hogsvd(D, weight = 1))[["elapsed"]]))
cat(sprintf("\nhogsvd(weight = 1), s: 600 x 300 square beside two 100 x 300 wide %.3f; near-square 50 x 400 x 300 %.3f\n",
            timed(owned), timed(near_square)))
