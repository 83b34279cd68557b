# Calibration and cost of assess(): coverage of the share intervals and the
# classification on a planted model, false calls on pure noise, the same
# seed on every back end, and the time of the replicates against separate
# fits, in memory and on disk. Figures are printed with their Monte Carlo
# standard errors, never asserted.
#
#   Rscript bench/assess-calibration.R            # all of it (about 10 minutes)
#   Rscript bench/assess-calibration.R --quick    # fewer draws
#   Rscript bench/assess-calibration.R --cores 12 # draws run on this many cores
#   Rscript bench/assess-calibration.R --planted 2000 # draws of the planted model
#   Rscript bench/assess-calibration.R --cost-only  # the cost part alone
#   Rscript bench/assess-calibration.R --no-cost    # all but the cost part
#   Rscript bench/assess-calibration.R --units      # bootstrap units against single rows, alone
#   Rscript bench/assess-calibration.R --designs    # the grid of planted designs (a)-(d), alone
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
draws <- if (quick) 24L else 200L
# Cheap, and the rates near their targets need them: 2000 draws put the
# standard error of the isolated components' coverage near 0.5 points.
planted_at <- match("--planted", args)
planted_draws <- if (!is.na(planted_at)) as.integer(args[planted_at + 1L]) else if (quick) 48L else 2000L
B <- 200L
null <- 100L
if (!cost_only) {
  cat(sprintf("assess() calibration: %d (planted) and %d (noise) draws on %d cores, B = %d, null = %d\n\n",
              planted_draws, draws, cores, B, null))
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
# Each design gives the data and the inputs' population Gram matrices G_i
# (per row); the population decomposition is hogsvd() of chol(n G_i), whose
# Gram matrices per row are the G_i, so its lambda and shares are the
# targets, matched to the fit's components by |cos| of v. A component's
# share interval must cover its own population share (a group's members
# included), unless assess() marks it unresolved; lambda intervals are
# held against the population lambda of the not-common components.
#   (a) the planted model above;
#   (b) close eigenvalues: components isolated to D1 and to D2 with
#       eigenvalues 6.4 and 5.4 (within their intervals' width), two common
#       and two mixed, N = 3, n = 6, m = 1000, V of condition about 3;
#   (c) low-rank multi-omics: N = 3, n = 20, m = 400, joint rank 2 (column
#       strengths 3 and 2) and individual rank 2 per input (2.5 and 1.8),
#       Gaussian noise of sd 1: signal singular values 60, 40, 50 and 36
#       against the noise's largest, about sqrt(m) + sqrt(n) = 24.5;
#   (d) N = 5, n = 8, m = 400, V of condition 30: two common components,
#       three with equal eigenvalues isolated to inputs 1, 2 and 3, three with
#       shares drawn at random (Dirichlet(1)).
planted_v <- function(n, cond) {
  V <- qr.Q(qr(matrix(rnorm(n * n), n))) %*% diag(seq(1, 1 / cond, length.out = n)) %*%
    t(qr.Q(qr(matrix(rnorm(n * n), n))))
  V / rep(sqrt(colSums(V^2)), each = n)
}
from_shares <- function(shares, total, m, V) {
  sigma <- sqrt(shares * rep(total, each = nrow(shares)))
  D <- lapply(seq_len(nrow(shares)), function(i) matrix(rnorm(m * ncol(V)), m) %*% (sigma[i, ] * t(V)))
  G <- lapply(seq_len(nrow(shares)), function(i) V %*% (sigma[i, ]^2 * t(V)))
  list(D = D, G = G, noise = 0)
}
designs <- list(
  a = function(seed) {
    s <- planted(seed)
    from_shares(planted_shares, planted_total, 1000, s$V)
  },
  b = function(seed) {
    set.seed(seed)
    sh <- cbind(c(0.9, 0.05, 0.05), c(0.05, 0.88, 0.07), 1 / 3, 1 / 3, c(0.5, 0.3, 0.2), c(0.2, 0.1, 0.7))
    from_shares(sh, rep(3, 6), 1000, planted_v(6, 3))
  },
  c = function(seed) {
    set.seed(seed)
    n <- 20
    m <- 400
    J <- qr.Q(qr(matrix(rnorm(n * 2), n)))
    A <- lapply(1:3, function(i) qr.Q(qr(matrix(rnorm(n * 2), n))))
    js <- c(3, 2)
    as <- c(2.5, 1.8)
    D <- lapply(1:3, function(i) {
      matrix(rnorm(m * 2), m) %*% (js * t(J)) + matrix(rnorm(m * 2), m) %*% (as * t(A[[i]])) +
        matrix(rnorm(m * n), m)
    })
    G <- lapply(1:3, function(i) J %*% (js^2 * t(J)) + A[[i]] %*% (as^2 * t(A[[i]])) + diag(n))
    list(D = D, G = G, noise = 1)
  },
  d = function(seed) {
    set.seed(seed)
    iso <- matrix(0.025, 5, 3)
    iso[cbind(1:3, 1:3)] <- 0.9
    mixed <- matrix(rexp(15), 5)
    sh <- cbind(matrix(0.2, 5, 2), iso, mixed / rep(colSums(mixed), each = 5))
    from_shares(sh, rep(3, 8), 400, planted_v(8, 30))
  })

design_draw <- function(cell, seed) {
  s <- designs[[cell]](seed)
  N <- length(s$D)
  n <- ncol(s$D[[1]])
  names(s$D) <- paste0("D", seq_len(N))
  fit <- hogsvd(s$D, u = FALSE)
  truth <- hogsvd(lapply(s$G, function(g) chol(g * n)), u = FALSE)
  a <- assess(fit, s$D, B = B, null = null, seed = seed)
  k <- match_truth(fit$v, truth$v)
  pop <- truth$share[, k, drop = FALSE]
  lam <- truth$values[k]
  # A component with signal stands above the noise's own strength in total.
  strength <- colSums(truth$sigma[, k, drop = FALSE]^2)
  tab <- a$table
  data.frame(cell = cell, draw = seed, common = lam < 1 + 1e-6, signal = strength > 3 * N * n * s$noise,
             covered = colMeans(a$share_lower <= pop & pop <= a$share_upper),
             lambda_covered = tab$lambda_lower <= lam & lam <= tab$lambda_upper,
             resolved = if (is.null(tab$resolved)) TRUE else tab$resolved,
             class = tab$class, stringsAsFactors = FALSE)
}

if ("--designs" %in% args) {
  per_cell <- if (!is.na(planted_at)) planted_draws else if (quick) 24L else 300L
  # Seeds first + 1 to first + draws (--first: others than a run the rule was chosen on).
  first <- if ("--first" %in% args) as.integer(args[match("--first", args) + 1L]) else 0L
  cat(sprintf("Planted designs (a)-(d), %d draws a cell on %d cores, B = %d, null = %d\n", per_cell, cores, B, null))
  figures <- list()
  for (cell in names(designs)) {
    t0 <- now()
    r <- do.call(rbind, parallel::mclapply(first + seq_len(per_cell), design_draw, cell = cell, mc.cores = cores))
    by_draw <- function(keep, f) vapply(split(r[keep, ], r$draw[keep]), f, numeric(1L))
    rate <- function(keep, f) {
      x <- by_draw(keep, f)
      c(rate = mean(x), se = sd(x) / sqrt(length(x)))
    }
    figures[[cell]] <- rbind(
      share = rate(r$resolved, function(d) mean(d$covered)),
      lambda = rate(r$resolved & !r$common, function(d) mean(d$lambda_covered)),
      common_missed = rate(r$common & r$signal, function(d) mean(d$class != "common")),
      unresolved = rate(rep(TRUE, nrow(r)), function(d) mean(!d$resolved)))
    cat(sprintf("  (%s) %.0f s\n", cell, now() - t0))
  }
  targets <- c(share = "95 % share intervals covering their own population share (resolved; 92-99 %)",
               lambda = "95 % lambda intervals covering, not-common components (resolved; 92-99 %)",
               common_missed = "planted common components (with signal) classified otherwise (<= 7 %)",
               unresolved = "components marked unresolved")
  for (t in names(targets)) {
    cat("\n", targets[[t]], ":\n", sep = "")
    x <- vapply(figures, function(f) f[t, ], numeric(2L))
    for (cell in colnames(x)) cat(sprintf("  (%s) %5.1f %% (MC s.e. %.1f)\n", cell, 100 * x[1, cell], 100 * x[2, cell]))
    # Coverage: the cell furthest outside 92-99 %, or the lowest; rates: the highest.
    outside <- pmax(0.92 - x[1, ], x[1, ] - 0.99, 0)
    worst <- if (!t %in% c("share", "lambda")) which.max(x[1, ]) else if (any(outside > 0)) which.max(outside) else which.min(x[1, ])
    cat(sprintf("  worst cell: (%s) %.1f %%\n", colnames(x)[worst], 100 * x[1, worst]))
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

# ---- pure noise ----------------------------------------------------------------
# Three inputs of m = 1.5 n rows from one distribution (n = 100): every
# component is common in truth; a specific call is false.
noise_draw <- function(seed) {
  set.seed(seed)
  n <- 100
  S <- matrix(rnorm(n * n), n) / sqrt(n) + diag(n)
  D <- lapply(1:3, function(i) matrix(rnorm(150 * n), 150) %*% S)
  fit <- hogsvd(D, u = FALSE, scale = "rows")
  a <- assess(fit, D, B = B, null = null, seed = seed)
  c(specific = mean(a$table$class == "specific"), any = any(a$table$class == "specific"),
    common = mean(a$table$class == "common"), top = a$table$lambda[1], band = a$table$null_upper[1])
}
t0 <- now()
nz <- do.call(rbind, parallel::mclapply(seq_len(draws), noise_draw, mc.cores = cores))
cat(sprintf("\nPure noise, N = 3, n = 100, m = 150, %d draws (%.0f s):\n", draws, now() - t0))
cat("  components classified specific (target <= 5 %):  ", mc(nz[, "specific"]), "\n")
cat("  draws with any specific call:                     ", mc(nz[, "any"]), "\n")
cat("  components classified common:                     ", mc(nz[, "common"]), "\n")
cat(sprintf("  largest eigenvalue: median %.1f, its null band's upper end: median %.1f\n",
            median(nz[, "top"]), median(nz[, "band"])))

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
