# Eigenvalue intervals of assess() against other forms from the same
# replicates, on the grid of planted designs of assess-calibration.R and on
# cells whose rows have heavy tails; and the cost of assess() on two shapes.
# Coverage of the population lambda (not-common, resolved components) with
# its Monte Carlo standard error (over draws), never asserted.
#
#   Rscript bench/assess-lambda.R --cells e,et,e100,e100t --draws 100 --cores 6
#   Rscript bench/assess-lambda.R --cost      # seconds of assess() on two shapes
#
# Run with R_LIBS pointing at the library tarnwick is installed in (for the
# cost before and after a change, once with each library).

suppressPackageStartupMessages(library(tarnwick))
options(tarnwick.progress = FALSE, width = 160)
args <- commandArgs(trailingOnly = TRUE)
arg <- function(name, default) if (name %in% args) args[match(name, args) + 1L] else default
now <- function() proc.time()[["elapsed"]]

# The designs and their constructors, as assess-calibration.R defines them
# (its definitions only: its runs are not evaluated).
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
defined <- c("planted_shares", "planted_total", "planted", "match_truth", "planted_v", "share_labels",
             "from_shares", "basis_fractions", "lowrank", "geometric", "lowrank_cell", "designs")
for (e in parse(file.path(here, "assess-calibration.R"))) {
  if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) && as.character(e[[2L]]) %in% defined) {
    eval(e, globalenv())
  }
}

# Rows with heavy tails: each row times 1 / sqrt(chisq_3), a multivariate t3
# (E s^2 = 1, so the population Gram matrices per row are the design's).
heavy <- function(draw) function(seed) {
  s <- draw(seed)
  s$D <- lapply(s$D, function(d) d / sqrt(stats::rchisq(nrow(d), 3)))
  s
}
designs$e100 <- list(what = "cell e at m 4000 (100 n)", draw = function(seed) {
  set.seed(seed)
  from_shares(geometric(4, 40), rep(3, 40), 4000, planted_v(40, 10))
})
designs$et <- list(what = "cell e (m 1.5 n), rows t3", draw = heavy(designs$e$draw))
designs$e100t <- list(what = "cell e at m 4000 (100 n), rows t3", draw = heavy(designs$e100$draw))

# Interval forms, from the fit's lambda (est), the bootstrap replicates (boot)
# and the Gaussian ones (gauss), n x B each; `excess` is the leverage form's
# log inflation beyond the Gaussian one (see leverage_excess()).
z <- stats::qnorm(0.975)
normal_log <- function(est, shift, spread) exp(log(est) - shift + outer(spread, c(-z, z)))
shift <- function(reps, est) rowMeans(log(reps)) - log(est)
spread <- function(reps) apply(log(reps), 1L, stats::sd)
forms <- list(
  assess = NULL, # the table's own
  boot_only = function(est, boot, gauss, excess) normal_log(est, shift(boot, est), spread(boot)),
  gauss_only = function(est, boot, gauss, excess) normal_log(est, shift(gauss, est), spread(gauss)),
  gauss_shift_boot_spread = function(est, boot, gauss, excess) normal_log(est, shift(gauss, est), spread(boot)),
  gauss_basic_log = function(est, boot, gauss, excess) {
    q <- t(apply(log(gauss), 1L, stats::quantile, stats::pnorm(c(-z, z))))
    exp(2 * log(est) - q[, 2:1])
  },
  leverage = function(est, boot, gauss, excess) {
    normal_log(est, shift(gauss, est) + excess, pmax(spread(boot), spread(gauss)))
  })

# The inflation of the inverse Gram matrices from the rows' leverages h_r:
# for rows of independent scales (elliptical), E[A^-1] is near
# (1/n) sum_r h_r / (1 - h_r) times the inverse of the population's, which
# for Gaussian rows is m / (m - n - 2); its log excess over that, averaged
# over the inputs. (A second pass over the data in assess(), not built.)
leverage_excess <- function(D) {
  mean(vapply(D, function(d) {
    h <- rowSums(qr.Q(qr(d))^2)
    m <- nrow(d)
    log(mean(h / (1 - h)) * m / ncol(d) / (m / (m - ncol(d) - 2)))
  }, 0))
}

lambda_draw <- function(cell, seed) {
  s <- designs[[cell]]$draw(seed)
  D <- stats::setNames(s$D, paste0("D", seq_along(s$D)))
  fit <- hogsvd(D, u = FALSE, scale = "rows")
  truth <- hogsvd(lapply(s$G, function(g) chol(g * ncol(g))), u = FALSE, scale = "rows")
  a <- assess(fit, D, B = 200, null = 20, noise = ceiling(length(D) / 0.05), seed = seed)
  lam <- truth$values[match_truth(fit$v, truth$v)]
  keep <- lam > 1 + 1e-6 & a$table$resolved
  excess <- leverage_excess(D)
  out <- c(lambda_bias = mean((log(fit$values) - log(lam))[keep]),
           boot_shift = mean(shift(a$replicates$values, fit$values)[keep]),
           gauss_shift = mean(shift(a$replicates$gauss_values, fit$values)[keep]))
  for (f in names(forms)) {
    iv <- if (is.null(forms[[f]])) as.matrix(a$table[c("lambda_lower", "lambda_upper")]) else
      pmin(pmax(forms[[f]](fit$values, a$replicates$values, a$replicates$gauss_values, excess), 1), fit$lambda_max)
    out[[f]] <- mean((iv[, 1L] <= lam & lam <= iv[, 2L])[keep])
  }
  out
}

if ("--cost" %in% args) {
  shapes <- list(`N 3, n 200, m 300` = c(3, 200, 300), `N 3, n 50, m 20000` = c(3, 50, 20000))
  cat(sprintf("assess(B = 200, null = 100) serially, tarnwick from %s (load %s):\n", find.package("tarnwick"),
              paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
  for (nm in names(shapes)) {
    sh <- shapes[[nm]]
    set.seed(1)
    x <- lapply(seq_len(sh[1]), function(i) matrix(rnorm(sh[3] * sh[2]), sh[3]) %*% diag(seq(1, 2, length.out = sh[2])))
    names(x) <- letters[seq_along(x)]
    fit <- hogsvd(x, u = FALSE, scale = "rows")
    t0 <- now()
    invisible(assess(fit, x, B = 200, null = 100, seed = 1))
    cat(sprintf("  %-20s %.1f s\n", nm, now() - t0))
  }
  quit(save = "no")
}

cells <- strsplit(arg("--cells", "e,et,e100,e100t"), ",")[[1]]
draws <- as.integer(arg("--draws", "100"))
cores <- as.integer(arg("--cores", "6"))
cat(sprintf("Lambda intervals, %d draws a cell (seeds 1-%d) on %d cores, B = 200\n", draws, draws, cores))
rows <- list()
for (cell in cells) {
  t0 <- now()
  r <- parallel::mclapply(seq_len(draws), lambda_draw, cell = cell, mc.cores = cores)
  r <- do.call(rbind, r[!vapply(r, inherits, NA, "try-error")])
  rows[[cell]] <- vapply(colnames(r), function(k) {
    logs <- k %in% c("lambda_bias", "boot_shift", "gauss_shift")
    x <- r[is.finite(r[, k]), k] * (if (logs) 1 else 100)
    sprintf(if (logs) "%.3f (%.3f)" else "%.1f (%.1f)", mean(x), sd(x) / sqrt(length(x)))
  }, "")
  cat(sprintf("  (%s) %s: %d draws [%.0f s]\n", cell, designs[[cell]]$what, nrow(r), now() - t0))
}
cat("\n% of 95 % intervals covering (MC s.e.); mean log bias of the fit's lambda and the replicates' mean log shifts:\n")
print(noquote(do.call(rbind, rows)), right = TRUE)
