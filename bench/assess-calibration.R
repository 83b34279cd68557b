# Calibration and cost of assess(): coverage of the share intervals and the
# classification on a planted model, the same seed on every back end, and
# the time of the replicates against separate fits, in memory and on disk;
# apart (--designs), a grid of planted designs, pure noise and pooled rows
# among them. Figures are printed with their Monte Carlo standard errors,
# never asserted.
#
#   Rscript bench/assess-calibration.R            # all of it (about 10 minutes)
#   Rscript bench/assess-calibration.R --quick    # fewer draws
#   Rscript bench/assess-calibration.R --cores 12 # draws run on this many cores
#   Rscript bench/assess-calibration.R --planted 2000 # draws of the planted model
#   Rscript bench/assess-calibration.R --cost-only  # the cost part alone
#   Rscript bench/assess-calibration.R --no-cost    # all but the cost part
#   Rscript bench/assess-calibration.R --units      # bootstrap units against single rows, alone
#   Rscript bench/assess-calibration.R --designs    # the grid of planted designs (a)-(k), alone (about 15 minutes on 8 cores)
#   Rscript bench/assess-calibration.R --designs --cells a,e # only these cells
#   Rscript bench/assess-calibration.R --designs --planted 300 --first 1000 # draws a cell, seeds from 1001
#   Rscript bench/assess-calibration.R --units --planted 500 --shape 120 # with these draws
#
# The cost part runs with R's BLAS and again, where it is installed, in a
# child R with Debian's pthread OpenBLAS on one thread. Run with R_LIBS
# pointing at the library tarnwick is installed in.

suppressPackageStartupMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
cost_only <- "--cost-only" %in% args
no_cost <- "--no-cost" %in% args
cores_at <- match("--cores", args)
cores <- if (is.na(cores_at)) max(1L, min(12L, parallel::detectCores() - 2L)) else as.integer(args[cores_at + 1L])
# Cheap, and the rates near their targets need them: 2000 draws put the
# standard error of the isolated components' coverage near 0.5 points.
planted_at <- match("--planted", args)
planted_draws <- if (!is.na(planted_at)) as.integer(args[planted_at + 1L]) else if (quick) 48L else 2000L
B <- 200L
null <- 100L
if (!cost_only && !any(c("--designs", "--units") %in% args)) {
  cat(sprintf("assess() calibration: %d planted draws on %d cores, B = %d, null = %d\n\n",
              planted_draws, cores, B, null))
}
options(tarnwick.progress = FALSE)
now <- function() proc.time()[["elapsed"]]

# ---- the planted model --------------------------------------------------------
# N = 3, n = 10, m = 1000 rows each: D_i = Z_i Sigma_i V', Z_i standard
# Gaussian, V with condition about 3 (columns of unit length). Components 1-3
# common (equal sigma), 4-6 isolated to input 1 (sigma 3 against 0.3), 7-10
# mixed, with shares apart so that their eigenvalues are apart.
planted_shares <- cbind(matrix(1 / 3, 3, 3), matrix(c(9, 0.09, 0.09) / 9.18, 3, 3),
                        c(0.5, 0.3, 0.2), c(0.2, 0.7, 0.1), c(0.05, 0.25, 0.7), c(0.7, 0.27, 0.03))
planted_total <- c(3, 3, 3, 9.18, 9.18, 9.18, 3, 3, 3, 3)
planted_type <- rep(c("common", "isolated", "mixed"), c(3, 3, 4))

planted <- function(seed, m = 1000, n = 10) {
  set.seed(seed)
  Q1 <- qr.Q(qr(matrix(rnorm(n * n), n)))
  Q2 <- qr.Q(qr(matrix(rnorm(n * n), n)))
  V <- Q1 %*% diag(seq(1, 1 / 3, length.out = n)) %*% t(Q2)
  V <- V / rep(sqrt(colSums(V^2)), each = n)
  sigma <- sqrt(planted_shares * rep(planted_total, each = 3))
  D <- lapply(1:3, function(i) matrix(rnorm(m * n), m) %*% diag(sigma[i, ]) %*% t(V))
  names(D) <- c("D1", "D2", "D3")
  list(D = D, V = V)
}

# One-to-one matching of the fit's v to the planted ones, largest |cos| first.
match_truth <- function(v, V) {
  C <- abs(crossprod(v, V))
  out <- integer(ncol(v))
  for (p in order(C, decreasing = TRUE)) {
    r <- (p - 1) %% nrow(C) + 1
    k <- (p - 1) %/% nrow(C) + 1
    if (out[r] == 0 && !(k %in% out)) out[r] <- k
  }
  out
}

planted_draw <- function(seed, m = 1000) {
  s <- planted(seed, m = m)
  fit <- hogsvd(s$D, u = FALSE)
  a <- assess(fit, s$D, B = B, null = null, seed = seed)
  truth <- match_truth(fit$v, s$V)
  tab <- a$table
  # The population share of a group is the mean over its members' truths.
  pop <- planted_shares[, truth]
  for (g in unique(tab$group)) {
    k <- which(tab$group == g)
    pop[, k] <- rowMeans(pop[, k, drop = FALSE])
  }
  covered <- a$share_lower <= pop & pop <= a$share_upper
  # For comparison, the interval built on the logit scale of the share (the
  # replicates' standard deviation there, mapped back), which respects [0, 1].
  logit <- function(p) stats::qlogis(pmin(pmax(p, 1e-12), 1 - 1e-12))
  reps <- a$replicates$share
  for (g in unique(tab$group[duplicated(tab$group)])) {
    k <- which(tab$group == g)
    mean_g <- apply(reps[, k, , drop = FALSE], c(1, 3), mean)
    for (j in k) reps[, j, ] <- mean_g
  }
  half <- stats::qnorm(0.975) * apply(logit(reps), c(1, 2), stats::sd)
  lo <- stats::plogis(logit(a$share) - half)
  hi <- stats::plogis(logit(a$share) + half)
  data.frame(draw = seed, type = planted_type[truth], class = tab$class, specific_to = tab$specific_to,
             covered = colMeans(covered), covered_logit = colMeans(lo <= pop & pop <= hi),
             stringsAsFactors = FALSE)
}

mc <- function(x) sprintf("%.1f %% (MC s.e. %.1f)", 100 * mean(x), 100 * sd(x) / sqrt(length(x)))

# ---- bootstrap units against single rows ---------------------------------------------
# The same draws assessed twice: with the units assess() forms (g rows per
# weight where an input has rows enough) and with one weight per row (the
# units' threshold raised out of reach).
with_units <- function(on, expr) {
  if (on) return(expr)
  old <- tarnwick:::assess_min_units
  utils::assignInNamespace("assess_min_units", .Machine$integer.max, "tarnwick")
  on.exit(utils::assignInNamespace("assess_min_units", old, "tarnwick"))
  expr
}

# The planted model's figures from the draws' rows `res`; `logit` adds the
# intervals built on the logit scale of the share.
report_planted <- function(res, indent = "  ", logit = FALSE) {
  by_draw <- function(keep, f) vapply(split(res[keep, ], res$draw[keep]), f, numeric(1L))
  coverage <- function(column) {
    cat(indent, "  all components:      ", mc(by_draw(rep(TRUE, nrow(res)), function(d) mean(d[[column]]))), "\n", sep = "")
    for (ty in c("common", "isolated", "mixed")) {
      cat(indent, sprintf("  %-21s ", paste0(ty, ":")), mc(by_draw(res$type == ty, function(d) mean(d[[column]]))), "\n", sep = "")
    }
  }
  cat(indent, "95 % share intervals covering the population shares (target 92-99 %):\n", sep = "")
  coverage("covered")
  if (logit) {
    cat(indent, "the same built on the logit scale of the share instead:\n", sep = "")
    coverage("covered_logit")
  }
  cat(indent, "planted common classified other than common (target <= 7 %):    ",
      mc(by_draw(res$type == "common", function(d) mean(d$class != "common"))), "\n", sep = "")
  cat(indent, "planted isolated classified specific to D1 (target >= 95 %):     ",
      mc(by_draw(res$type == "isolated", function(d) mean(d$class == "specific" & d$specific_to == "D1"))), "\n", sep = "")
}

if ("--units" %in% args) {
  units_draws <- if (!is.na(planted_at)) planted_draws else if (quick) 48L else 500L
  shape_at <- match("--shape", args)
  shape_draws <- if (!is.na(shape_at)) as.integer(args[shape_at + 1L]) else if (quick) 14L else 120L
  m <- 10000
  cat(sprintf("Bootstrap units: planted model at m = %d (n = 10: %d rows per unit), %d draws on %d cores, B = %d, null = %d\n",
              m, tarnwick:::unit_rows(m, 10), units_draws, cores, B, null))
  for (on in c(TRUE, FALSE)) {
    t0 <- now()
    res <- do.call(rbind, parallel::mclapply(seq_len(units_draws), function(seed) {
      with_units(on, planted_draw(seed, m = m))
    }, mc.cores = cores))
    cat(sprintf("  %s (%.0f s):\n", if (on) "with units" else "one weight per row", now() - t0))
    report_planted(res, indent = "    ")
  }
  # Pure noise at the cost case's shape: three inputs of 20,000 rows from one
  # distribution, n = 50; every population share is 1/3 and a specific call
  # is false.
  shape_draw <- function(seed, on) {
    set.seed(seed)
    n <- 50
    S <- matrix(rnorm(n * n), n) / sqrt(n) + diag(n)
    D <- lapply(1:3, function(i) matrix(rnorm(20000 * n), 20000) %*% S)
    fit <- hogsvd(D, u = FALSE, scale = "rows")
    a <- with_units(on, assess(fit, D, B = B, null = null, seed = seed))
    c(covered = mean(a$share_lower <= 1 / 3 & 1 / 3 <= a$share_upper),
      specific = mean(a$table$class == "specific"), common = mean(a$table$class == "common"))
  }
  cat(sprintf("\nPure noise, N = 3, n = 50, m = 20,000 (%d rows per unit), %d draws:\n",
              tarnwick:::unit_rows(20000, 50), shape_draws))
  for (on in c(TRUE, FALSE)) {
    t0 <- now()
    nz <- do.call(rbind, parallel::mclapply(seq_len(shape_draws), shape_draw, on = on, mc.cores = cores))
    cat(sprintf("  %s (%.0f s):\n", if (on) "with units" else "one weight per row", now() - t0))
    cat("    95 % share intervals covering 1/3:              ", mc(nz[, "covered"]), "\n")
    cat("    components classified specific (target <= 5 %):  ", mc(nz[, "specific"]), "\n")
    cat("    components classified common:                    ", mc(nz[, "common"]), "\n")
  }
  quit(save = "no")
}

# ---- a grid of planted designs ---------------------------------------------------
# Each cell draws inputs whose population Gram matrices per row G_i are known,
# with a labelled planted basis ("common", "specific:D1+D2", "mixed",
# "noise"). The population decomposition is hogsvd() of chol(n G_i), whose
# Gram matrices per row are the G_i: its lambda and shares are the targets,
# matched to the fit's components by |cos| of v; the planted labels are
# matched the same way to the planted basis. Every fit uses scale = "rows".
# A share is "absent" where it is under 1/(4N) and "present" over 1/N; a
# planted component whose shares are all one or the other is specific to
# the present inputs, one with equal shares common, any other mixed.
planted_v <- function(n, cond) {
  V <- qr.Q(qr(matrix(rnorm(n * n), n))) %*% diag(seq(1, 1 / cond, length.out = n)) %*%
    t(qr.Q(qr(matrix(rnorm(n * n), n))))
  V / rep(sqrt(colSums(V^2)), each = n)
}
share_labels <- function(sh) {
  N <- nrow(sh)
  apply(sh, 2L, function(s) {
    if (max(s) - min(s) < 1e-9) return("common")
    if (all(s < 1 / (4 * N) | s > 1 / N)) return(paste0("specific:", paste0("D", which(s > 1 / N), collapse = "+")))
    "mixed"
  })
}
# Full rank, no noise: D_i = Z_i Sigma_i V', V with unit columns. E ||D_i||^2
# is m_i sum_k sigma_ik^2 (the cross terms of a non-orthogonal V have mean
# zero, the scores being independent), so sigma_ik^2 / sum_l sigma_il^2 is
# component k's fraction of input i's sum of squares; these add up to 1
# over the n components, and the average per direction is 1/n. A component
# at or above 1/n in every input is "strong". `fraction` holds these
# fractions (inputs x planted directions) in every cell, for visibility.
from_shares <- function(shares, total, m, V) {
  sigma <- sqrt(shares * rep(total, each = nrow(shares)))
  m <- rep_len(m, nrow(shares))
  D <- lapply(seq_len(nrow(shares)), function(i) matrix(rnorm(m[i] * ncol(V)), m[i]) %*% (sigma[i, ] * t(V)))
  G <- lapply(seq_len(nrow(shares)), function(i) V %*% (sigma[i, ]^2 * t(V)))
  fraction <- sigma^2 / rowSums(sigma^2)
  list(D = D, G = G, basis = V, label = share_labels(shares), fraction = fraction,
       strong = colSums(fraction >= 1 / ncol(V)) == nrow(shares))
}
# Low rank plus noise: joint rank `joint` and individual ranks `indiv` on
# orthonormal directions, Gaussian noise of sd 1. The signal-to-noise ratio
# of a component is its singular value in an input over the noise's largest,
# s sqrt(m) / (sqrt(m) + sqrt(n)) for scores of sd s; `snr` gives the range,
# spread over the components, so that no two individual ones have equal
# eigenvalues (which would leave their directions undefined).
lowrank <- function(n, m, joint, indiv, snr) {
  N <- length(indiv)
  s <- seq(snr[2L], snr[1L], length.out = joint + sum(indiv)) * (sqrt(m) + sqrt(n)) / sqrt(m)
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  own <- split(joint + seq_len(sum(indiv)), rep(seq_len(N), indiv))
  signal <- function(i) c(seq_len(joint), own[[as.character(i)]])
  D <- lapply(seq_len(N), function(i) {
    matrix(rnorm(m * length(signal(i))), m) %*% (s[signal(i)] * t(Q[, signal(i), drop = FALSE])) + matrix(rnorm(m * n), m)
  })
  G <- lapply(seq_len(N), function(i) Q[, signal(i), drop = FALSE] %*% (s[signal(i)]^2 * t(Q[, signal(i), drop = FALSE])) + diag(n))
  label <- c(rep("common", joint), paste0("specific:D", rep(seq_len(N), indiv)), rep("noise", n - joint - sum(indiv)))
  list(D = D, G = G, basis = Q, label = label, fraction = basis_fractions(G, Q), strong = rep(NA, n))
}
# Each input's fraction of its expected sum of squares along each column of
# an orthonormal basis Q.
basis_fractions <- function(G, Q) t(vapply(G, function(g) colSums(Q * (g %*% Q)) / sum(diag(g)), numeric(ncol(Q))))
geometric <- function(N, n) {
  r <- 10^seq(-1.5, 1.5, length.out = n)
  sh <- rbind(r, matrix(1, N - 1L, n))
  sh / rep(colSums(sh), each = N)
}
# A low-rank cell: its line and lowrank()'s arguments.
lowrank_cell <- function(what, ...) {
  args <- list(...)
  list(kind = "lowrank", what = what, draw = function(seed) {
    set.seed(seed)
    do.call(lowrank, args)
  })
}

designs <- list(
  a = list(kind = "full", what = "N 3, n 10, m 1000, V cond 3: the planted model above (3 common, 3 isolated to D1, 4 mixed), no noise",
           draw = function(seed) from_shares(planted_shares, planted_total, 1000, planted(seed)$V)),
  b = list(kind = "full", what = "N 3, n 8, m 1000, V cond 3: eigenvalues close together (isolated to D1 and D2 at 6.4 and 5.4), 3 common strong in every input, 3 mixed",
           draw = function(seed) {
             set.seed(seed)
             sh <- cbind(c(0.9, 0.05, 0.05), c(0.05, 0.88, 0.07), 1 / 3, 1 / 3, 1 / 3, c(0.5, 0.3, 0.2),
                         c(0.2, 0.1, 0.7), c(0.3, 0.4, 0.3))
             from_shares(sh, rep(c(3, 6, 3), c(2, 3, 3)), 1000, planted_v(8, 3))
           }),
  c = list(kind = "full", what = "N 2, n 8, m 800 (100 n), V cond 1: two pairs of equal eigenvalues isolated to D1 and to D2 (0.9/0.1, 0.97/0.03), 2 common, 2 mixed",
           draw = function(seed) {
             set.seed(seed)
             sh <- cbind(c(0.9, 0.1), c(0.1, 0.9), c(0.97, 0.03), c(0.03, 0.97), 0.5, 0.5, c(0.6, 0.4), c(0.35, 0.65))
             from_shares(sh, rep(3, 8), 800, planted_v(8, 1))
           }),
  d = list(kind = "full", what = "N 5, n 8, m 400, V cond 30: 2 common, 3 with equal eigenvalues isolated to D1, D2, D3, 3 with Dirichlet(1) shares",
           draw = function(seed) {
             set.seed(seed)
             iso <- matrix(0.025, 5, 3)
             iso[cbind(1:3, 1:3)] <- 0.9
             mixed <- matrix(rexp(15), 5)
             sh <- cbind(matrix(0.2, 5, 2), iso, mixed / rep(colSums(mixed), each = 5))
             from_shares(sh, rep(3, 8), 400, planted_v(8, 30))
           }),
  e = list(kind = "full", what = "N 4, n 40, m 60 (1.5 n), V cond 10: eigenvalues far apart (D1's share against the others' from 1:30 to 30:1)",
           draw = function(seed) {
             set.seed(seed)
             from_shares(geometric(4, 40), rep(3, 40), 60, planted_v(40, 10))
           }),
  f = list(kind = "full", what = "N 6, n 12, m 1200 (100 n), V cond 100: 4 common, 4 isolated to D1-D4 (0.95 to 0.8), 4 with Dirichlet(1) shares",
           draw = function(seed) {
             set.seed(seed)
             iso <- matrix(c(0.01, 0.02, 0.03, 0.04), 6, 4, byrow = TRUE)
             iso[cbind(1:4, 1:4)] <- c(0.95, 0.9, 0.85, 0.8)
             mixed <- matrix(rexp(24), 6)
             sh <- cbind(matrix(1 / 6, 6, 4), iso, mixed / rep(colSums(mixed), each = 6))
             from_shares(sh, rep(3, 12), 1200, planted_v(12, 100))
           }),
  g = lowrank_cell("N 3, n 20, m 400: low rank, joint 2 and individual 2 per input, noise sd 1, SNR 3 to 6",
                   20, 400, 2, c(2, 2, 2), c(3, 6)),
  h = lowrank_cell("N 4, n 50, m 250 (5 n): low rank, joint 1 and individual 1 per input, SNR 1.5 to 2",
                   50, 250, 1, c(1, 1, 1, 1), c(1.5, 2)),
  i = lowrank_cell("N 3, n 200, m 300 (1.5 n): low rank, joint 3 and individual 2, 1, 3, SNR 2 to 4",
                   200, 300, 3, c(2, 1, 3), c(2, 4)),
  j = list(kind = "noise", what = "N 3, n 100, m 150 (1.5 n): pure noise, iid N(0, 1) entries",
           draw = function(seed) {
             set.seed(seed)
             list(D = lapply(1:3, function(i) matrix(rnorm(150 * 100), 150)), G = rep(list(diag(100)), 3),
                  basis = diag(100), label = rep("noise", 100), fraction = matrix(1 / 100, 3, 100), strong = rep(NA, 100))
           }),
  k = list(kind = "pooled", what = "N 4, n 30, m 45, 150, 600, 3000: rows of one distribution (V cond 10) pooled and re-split",
           draw = function(seed) {
             set.seed(seed)
             S <- planted_v(30, 10) * rep(sqrt(seq(3, 0.3, length.out = 30)), each = 30)
             rows <- matrix(rnorm(3795 * 30), 3795) %*% t(S)
             part <- split(sample(3795), rep(1:4, c(45, 150, 600, 3000)))
             G <- rep(list(tcrossprod(S)), 4)
             Q <- eigen(G[[1]], symmetric = TRUE)$vectors
             list(D = lapply(part, function(p) rows[p, ]), G = G, basis = Q, label = rep("common", 30),
                  fraction = basis_fractions(G, Q), strong = rep(NA, 30))
           }))

has_noise <- "noise" %in% names(formals(assess))
# Lambda intervals of other forms from the bootstrap replicates (n x B), for
# comparison with assess()'s own, each clamped to [1, top].
lambda_forms <- list(
  percentile = function(est, reps, z) t(apply(reps, 1L, stats::quantile, stats::pnorm(c(-z, z)))),
  basic_log = function(est, reps, z) {
    q <- t(apply(log(reps), 1L, stats::quantile, stats::pnorm(c(-z, z))))
    exp(2 * log(est) - q[, 2:1])
  },
  bc_percentile = function(est, reps, z) {
    z0 <- stats::qnorm(pmin(pmax(rowMeans(reps < est), 0.5 / ncol(reps)), 1 - 0.5 / ncol(reps)))
    t(vapply(seq_along(est), function(k) stats::quantile(reps[k, ], stats::pnorm(2 * z0[k] + c(-z, z))), numeric(2L)))
  },
  normal_log = function(est, reps, z) {
    l <- log(reps)
    centre <- 2 * log(est) - rowMeans(l)
    exp(centre + outer(apply(l, 1L, stats::sd), c(-z, z)))
  })

# The directions the noise test judges: the fit's v in decreasing order of
# their `explained` summed over the inputs, made orthonormal in turn (a
# split component's own direction, `a$v`, instead), then,
# unless taken in turn every member of the set was present in some input
# (the test's `along` tells which), turned within the set of components
# whose lambda interval reaches 1 (not split ones) to the principal
# directions of the inputs' summed fractions, the strongest to the set's
# first member. Where eigenvalues crowd near 1 (shared noise and low-rank
# joint signal) the v all lean towards the strongest directions, and a
# planted one is carried by the direction these give it, not by the v
# nearest to it.
judged_directions <- function(fit, a, D) {
  p <- order(colSums(a$explained), decreasing = TRUE)
  out <- fit$v
  out[, p] <- qr.Q(qr(fit$v[, p]))
  tab <- a$table
  # A split component is judged by its own direction's fractions.
  out[, tab$split] <- a$v[, tab$split]
  lam <- cbind(tab$lambda_lower, tab$lambda_upper)
  alone <- tarnwick:::unshared(lam, list(lower = a$share_lower, upper = a$share_upper)) | tab$split
  k <- p[tarnwick:::equal_share_sets(lam, alone)[p] == 0L]
  along <- function(Q) t(vapply(D, function(d) colSums((d %*% Q)^2) / sum(d^2), numeric(ncol(Q))))
  if (length(k) < 2L) return(out)
  pooled <- Reduce(`+`, lapply(D, function(d) crossprod(d) / sum(d^2)))
  turned <- out
  turned[, k] <- out[, k] %*% eigen(crossprod(out[, k], pooled %*% out[, k]), symmetric = TRUE)$vectors
  off <- function(Q) max(abs(along(Q)[, k] - a$along[, k]))
  if (off(turned) <= off(out)) turned else out
}
# A planted direction is visible in an input when its fraction of the
# input's expected sum of squares exceeds what pure noise of the input's
# size gives its largest direction once the columns are permuted: the
# permuted data have about the input's mean sum of squares per direction,
# and their largest fraction is near the Marchenko-Pastur edge
# (1 + sqrt(n/m))^2 / n. A common direction must be visible in every input,
# a specific one in each input it is specific to.
visible_in_all <- function(s, b, label) {
  N <- length(s$D)
  n <- ncol(s$D[[1]])
  edge <- (1 + sqrt(n / vapply(s$D, nrow, 0)))^2 / n
  vapply(seq_along(b), function(j) {
    if (label[j] == "common") at <- seq_len(N)
    else if (startsWith(label[j], "specific:")) at <- as.integer(strsplit(gsub("[^0-9+]", "", label[j]), "+", fixed = TRUE)[[1]])
    else return(NA)
    all(s$fraction[at, b[j]] > edge[at])
  }, NA)
}

design_draw <- function(cell, seed) {
  s <- designs[[cell]]$draw(seed)
  N <- length(s$D)
  n <- ncol(s$D[[1]])
  names(s$D) <- paste0("D", seq_len(N))
  fit <- hogsvd(s$D, u = FALSE, scale = "rows")
  truth <- hogsvd(lapply(s$G, function(g) chol(g * n)), u = FALSE, scale = "rows")
  a <- assess(fit, s$D, B = B, null = null, seed = seed)
  # A split component's shares describe its direction (a$v), not the fit's v.
  k <- match_truth(a$v, truth$v)
  lam <- truth$values[k]
  b <- match_truth(if (designs[[cell]]$kind == "full") a$v else judged_directions(fit, a, s$D), s$basis)
  label <- s$label[b]
  tab <- a$table
  called <- ifelse(tab$class == "specific", paste0("specific:", tab$specific_to), tab$class)
  out <- data.frame(cell = cell, draw = seed, common = lam < 1 + 1e-6, label = label,
                    strong = s$strong[b], visible = visible_in_all(s, b, label),
                    covered = colMeans(a$share_lower <= truth$share[, k] & truth$share[, k] <= a$share_upper),
                    lambda_covered = tab$lambda_lower <= lam & lam <= tab$lambda_upper,
                    resolved = tab$resolved, class = tab$class, called = called,
                    headline = identical(sort(called), sort(s$label)),
                    ranks = identical(sort(signal_calls(called)), sort(signal_calls(s$label))),
                    stringsAsFactors = FALSE)
  z <- stats::qnorm(1 - (1 - a$level) / 2)
  for (form in names(lambda_forms)) {
    iv <- pmin(pmax(lambda_forms[[form]](fit$values, a$replicates$values, z), 1), fit$lambda_max)
    out[[paste0("lambda_", form)]] <- iv[, 1L] <= lam & lam <= iv[, 2L]
  }
  out
}

# The common and specific calls among `called` (classes, or planted labels):
# the headline's counts of signal by kind, noise and undetermined aside.
signal_calls <- function(called) called[called == "common" | startsWith(called, "specific:")]

# The coverage figures of a cell, shares then lambda.
coverage_figures <- c("covered", "covered_not_common", "lambda_covered", paste0("lambda_", names(lambda_forms)))

# The figures of a cell: each a rate over draws (the mean within a draw of
# the components it applies to), with its Monte Carlo standard error; NA
# where no component of the cell applies, or the class is not built.
design_figures <- function(r) {
  kind <- designs[[r$cell[1]]]$kind
  rate <- function(keep, value) {
    keep <- keep & !is.na(value)
    if (!any(keep)) return(c(NA_real_, NA_real_))
    x <- tapply(value[keep], r$draw[keep], mean)
    c(mean(x), if (length(x) > 1L) sd(x) / sqrt(length(x)) else NA_real_)
  }
  specific <- startsWith(r$label, "specific:")
  noise_only <- function(keep) if (has_noise) keep else FALSE
  # The headline figures are one per draw (its first row).
  per_draw <- noise_only(kind %in% c("lowrank", "noise") & !duplicated(r$draw))
  # Shares of components whose population lambda is 1 are all 1/N, which
  # an interval holds by construction where the lambda interval reaches 1:
  # covered_not_common is the others' share coverage apart.
  cover <- vapply(coverage_figures, function(col) {
    rate(r$resolved & (col == "covered" | !r$common), r[[sub("_not_common$", "", col)]])
  }, numeric(2L))
  cbind(cover, cbind(
    common_missed = rate(r$label == "common" & r$visible %in% TRUE, r$class != "common"),
    specific_found = rate(specific & r$visible %in% TRUE, r$called == r$label),
    common_missed_all = rate(r$label == "common", r$class != "common"),
    specific_found_all = rate(specific, r$called == r$label),
    noise_noise = rate(noise_only(kind == "noise"), r$class == "noise"),
    noise_called = rate(kind == "noise", r$class %in% c("specific", "common")),
    strong_noise = rate(noise_only(kind == "full" & r$strong %in% TRUE), r$class == "noise"),
    pooled_specific = rate(kind == "pooled", r$class == "specific"),
    headline = rate(per_draw, r$headline),
    headline_ranks = rate(per_draw, r$ranks)))
}

# How each kind of planted component was classed, one line per cell.
classes_by_label <- function(r) {
  tab <- prop.table(table(sub(":.*", "", r$label), r$class), 1L)
  shown <- vapply(rownames(tab), function(k) {
    paste0(k, ": ", paste(sprintf("%s %.0f %%", colnames(tab), 100 * tab[k, ])[tab[k, ] > 0], collapse = ", "))
  }, "")
  paste(shown, collapse = "; ")
}

design_targets <- data.frame(
  figure = c("covered", "lambda_covered", "common_missed", "specific_found", "common_missed_all", "specific_found_all",
             "noise_noise", "noise_called",
             "strong_noise", "pooled_specific", "headline", "headline_ranks"),
  what = c("95 % share intervals cover (resolved components)", "95 % lambda intervals cover (not-common, resolved)",
           "planted common, visible in every input, classed otherwise", "planted specific, visible, classed specific to its inputs",
           "all planted common classed otherwise (no target)", "all planted specific classed specific (no target)",
           "pure noise: components classed noise", "pure noise: components classed specific or common",
           "strong components (full rank, no noise) classed noise", "pooled and re-split: components classed specific",
           "low rank and noise: headline counts equal the planted ranks",
           "low rank and noise: common and specific counts alone equal them (no target)"),
  lower = c(0.92, 0.92, NA, 0.90, NA, NA, 0.95, NA, NA, NA, 0.90, NA),
  upper = c(0.99, 0.99, 0.07, NA, NA, NA, NA, 0.05, 0.05, 0.05, NA, NA),
  stringsAsFactors = FALSE)

show_rate <- function(x) if (is.na(x[1])) "-" else if (is.na(x[2])) sprintf("%.1f", 100 * x[1]) else sprintf("%.1f (%.1f)", 100 * x[1], 100 * x[2])
show_table <- function(figures, cols, title) {
  cat("\n", title, "\n", sep = "")
  tab <- t(vapply(figures, function(f) vapply(cols, function(col) show_rate(f[, col]), ""), character(length(cols))))
  print(noquote(tab), right = TRUE)
}

if ("--designs" %in% args) {
  options(width = 200)
  per_cell <- if (!is.na(planted_at)) planted_draws else if (quick) 8L else 100L
  # Seeds first + 1 to first + draws (--first: others than a run the rule was chosen on).
  first <- if ("--first" %in% args) as.integer(args[match("--first", args) + 1L]) else 0L
  cells <- if ("--cells" %in% args) strsplit(args[match("--cells", args) + 1L], ",")[[1]] else names(designs)
  cat(sprintf("Planted designs, %d draws a cell (seeds %d-%d) on %d cores, B = %d, null = %d%s\n",
              per_cell, first + 1L, first + per_cell, cores, B, null,
              if (has_noise) sprintf(", noise = %d (at least N / 0.05)", formals(assess)$noise) else "; no noise class (not built)"))
  figures <- list()
  for (cell in cells) {
    t0 <- now()
    r <- parallel::mclapply(first + seq_len(per_cell), design_draw, cell = cell, mc.cores = cores)
    failed <- vapply(r, inherits, NA, "try-error")
    if (all(failed)) stop(sprintf("every draw of cell (%s) failed: %s", cell, conditionMessage(attr(r[[1]], "condition"))))
    r_ok <- do.call(rbind, r[!failed])
    figures[[cell]] <- design_figures(r_ok)
    cat(sprintf("  (%s) %s [%.0f s%s]\n      classed: %s\n", cell, designs[[cell]]$what, now() - t0,
                if (any(failed)) sprintf(", %d draws failed: %s", sum(failed), conditionMessage(attr(r[failed][[1]], "condition"))) else "",
                classes_by_label(r_ok)))
  }
  cat("\nPer cell, % (MC s.e.); '-' where nothing in the cell applies or the class is not built.",
      "SNR: a component's singular value in an input over the noise's largest, sqrt(m) + sqrt(n).",
      "Strong: planted sigma_ik^2 / sum_l sigma_il^2 >= 1/n in every input (V of unit columns, so that these",
      "fractions of E ||D_i||^2 add up to 1 over the components, as assess()'s `explained` does).",
      "Visible: that fraction (along an orthonormal planted basis in the low-rank, noise and pooled cells) above",
      "(1 + sqrt(n/m_i))^2 / n, the largest direction of pure noise of the input's size with its columns permuted,",
      "in every input for a common component, in each input it is specific to for a specific one. In the low-rank,",
      "noise and pooled cells a planted direction is matched to the directions the noise test judges (the v in",
      "decreasing order of total explained, made orthonormal in turn); in the full-rank cells to the v.", sep = "\n")
  show_table(figures, coverage_figures,
             paste("Coverage of the 95 % intervals: shares (all; those of components whose population lambda is above 1);",
                   "lambda by assess(), and by other forms from the same replicates:"))
  show_table(figures, design_targets$figure[-(1:2)], "Classes:")
  cat("\nTargets, worst cell (coverage: the furthest outside its range, else the lowest):\n")
  for (t in seq_len(nrow(design_targets))) {
    tg <- design_targets[t, ]
    if (is.na(tg$lower) && is.na(tg$upper)) next
    x <- vapply(figures, function(f) f[1L, tg$figure], 0)
    if (all(is.na(x))) {
      cat(sprintf("  %-60s %-10s not built or no cell\n", tg$what, ""))
      next
    }
    lo <- if (is.na(tg$lower)) -Inf else tg$lower
    hi <- if (is.na(tg$upper)) Inf else tg$upper
    outside <- pmax(lo - x, x - hi, 0)
    worst <- if (any(outside > 0, na.rm = TRUE)) which.max(outside) else if (is.finite(lo)) which.min(x) else which.max(x)
    bound <- if (is.finite(lo) && is.finite(hi)) sprintf("%g-%g %%", 100 * lo, 100 * hi) else if (is.finite(lo)) sprintf(">= %g %%", 100 * lo) else sprintf("<= %g %%", 100 * hi)
    cat(sprintf("  %-60s %-10s (%s) %s  %s\n", tg$what, bound, names(x)[worst],
                show_rate(figures[[worst]][, tg$figure]), if (outside[worst] > 0) "missed" else "met"))
  }
  quit(save = "no")
}

if (!cost_only) {
t0 <- now()
res <- do.call(rbind, parallel::mclapply(seq_len(planted_draws), planted_draw, mc.cores = cores))
cat(sprintf("Planted model, %d draws (%.0f s):\n", planted_draws, now() - t0))
report_planted(res, logit = TRUE)
cat("  planted mixed: classes ")
print(round(table(res$class[res$type == "mixed"]) / sum(res$type == "mixed"), 3))

# ---- the same seed on every back end ----------------------------------------------
s <- planted(7, m = 3000)
fit <- hogsvd(s$D, u = FALSE, scale = "frobenius")
serial <- assess(fit, s$D, B = 50, null = 30, seed = 42)
same <- function(a) identical(a$table, serial$table) && identical(a$share_lower, serial$share_lower) &&
  identical(a$replicates, serial$replicates)
cat("\nSame seed, identical tables and replicates:\n")
cat("  MulticoreParam(2):", same(assess(fit, s$D, B = 50, null = 30, seed = 42,
                                       BPPARAM = BiocParallel::MulticoreParam(2))), "\n")
cat("  SnowParam(2):     ", same(assess(fit, s$D, B = 50, null = 30, seed = 42,
                                       BPPARAM = BiocParallel::SnowParam(2))), "\n")

}

# ---- cost -------------------------------------------------------------------------
if (no_cost) quit(save = "no")
set.seed(3)
big <- lapply(1:3, function(i) matrix(rnorm(20000 * 50), 20000) %*% diag(seq(1, 2, length.out = 50)))
names(big) <- c("a", "b", "c")
fit <- hogsvd(big, u = FALSE)
fits <- if (quick) 20L else 200L
t_fits <- now()
for (b in seq_len(fits)) invisible(hogsvd(big, u = FALSE))
t_fits <- (now() - t_fits) * 200 / fits
t_serial <- now(); invisible(assess(fit, big, B = 200, null = 100, noise = 100, seed = 1)); t_serial <- now() - t_serial
t_boot <- now(); invisible(assess(fit, big, B = 200, null = 20, noise = 100, seed = 1)); t_boot <- now() - t_boot
t_less <- now(); invisible(assess(fit, big, B = 200, null = 20, noise = 60, seed = 1)); t_less <- now() - t_less
t_par <- now()
invisible(assess(fit, big, B = 200, null = 100, seed = 1, BPPARAM = BiocParallel::MulticoreParam(4)))
t_par <- now() - t_par
blas <- grep("libblas|libopenblas", unique(sub("^.* ", "", readLines("/proc/self/maps"))), value = TRUE)
blas <- blas[!grepl("/R/modules/", blas)]
cat(sprintf("\nCost on 3 x 20,000 x 50 in memory (one BLAS thread: %s; load %s):\n",
            blas[1], paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
cat(sprintf("  200 separate hogsvd(u = FALSE) calls%s: %.1f s\n",
            if (fits < 200) sprintf(" (%d timed, scaled)", fits) else "", t_fits))
cat(sprintf("  assess(B = 200, null = 100, noise = 100), serial: %.1f s (%.2f of the separate fits)\n",
            t_serial, t_serial / t_fits))
cat(sprintf("  assess(B = 200, null = 20, noise = 100), serial:  %.1f s (%.2f)\n", t_boot, t_boot / t_fits))
cat(sprintf("  assess(B = 200, null = 100), 4 workers:  %.1f s (%.1fx faster than serially)\n",
            t_par, t_serial / t_par))
# What one replicate costs, from the serial runs (80 null, then 40 noise replicates apart).
null_each <- (t_serial - t_boot) / (null - 20)
noise_each <- (t_boot - t_less) / 40
boot_each <- (t_less - 20 * null_each - 60 * noise_each) / B
cat(sprintf("  one replicate: bootstrap %.0f ms, null %.0f ms, noise %.0f ms; one separate fit %.0f ms\n",
            1000 * boot_each, 1000 * null_each, 1000 * noise_each, 1000 * t_fits / 200))

# On disk: every block of the input read once per pass, for all replicates.
if (requireNamespace("HDF5Array", quietly = TRUE)) {
  h5 <- lapply(big, function(d) HDF5Array::writeHDF5Array(d, tempfile(fileext = ".h5"), "x"))
  fit_h5 <- hogsvd(h5, u = FALSE)
  reads <- 0L
  suppressMessages(trace("read_rows", function() reads <<- reads + 1L, print = FALSE,
                         where = asNamespace("tarnwick")))
  t_h5 <- now(); a_h5 <- assess(fit_h5, h5, B = 200, null = 100, seed = 1); t_h5 <- now() - t_h5
  suppressMessages(untrace("read_rows", where = asNamespace("tarnwick")))
  chunk <- max(64, ceiling(2^18 / 50))
  blocks <- sum(ceiling(vapply(big, nrow, 1L) / chunk))
  cat(sprintf("  on disk (HDF5): %.1f s, %d block reads for %d blocks of %d rows in one pass\n",
              t_h5, reads, blocks, chunk))
}

# The cost part again with OpenBLAS, in a child R.
openblas <- "/usr/lib/x86_64-linux-gnu/openblas-pthread"
if (!cost_only && dir.exists(openblas)) {
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--cost-only", if (quick) "--quick"),
          env = c(paste0("LD_LIBRARY_PATH=", openblas),
                  paste0("R_LD_LIBRARY_PATH=", openblas, ":", R.home("lib"), ":/usr/lib/x86_64-linux-gnu"),
                  "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"))
}
