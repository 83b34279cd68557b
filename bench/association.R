# From components to biology: how often associate() finds the one component
# whose pattern follows a planted two-level factor (and no other), how often
# enrichment() ranks a planted gene set first for its component and calls
# random sets, and the time of an association table of 300 components x 20
# covariates. Figures are printed with their Monte Carlo standard errors,
# never asserted.
#
#   Rscript bench/association.R               # 2000 draws of each model
#   Rscript bench/association.R --draws 200   # fewer
#   Rscript bench/association.R --cores 4     # draws run on this many cores
#
# 2000 draws put the standard error of a rate near 95 % at about 0.5 point,
# so that 95 % and 94 % are told apart. Run with R_LIBS pointing at the
# library tarnwick is installed in; the enrichment part needs limma.

suppressPackageStartupMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else as.integer(args[at + 1L])
}
draws <- option("--draws", 2000L)
cores <- option("--cores", max(1L, min(8L, parallel::detectCores() - 2L)))
options(tarnwick.progress = FALSE)
Sys.setenv(OMP_NUM_THREADS = "1")

rate <- function(hits) {
  p <- mean(hits)
  sprintf("%5.1f %% (+/- %.1f, %d draws)", 100 * p, 100 * sqrt(p * (1 - p) / length(hits)),
          length(hits))
}
run_draws <- function(f) unlist(parallel::mclapply(seq_len(draws), f, mc.cores = cores,
                                                   mc.set.seed = FALSE), recursive = FALSE)

# Inputs D_i = Q_i Sigma_i V' + noise on n samples, V's columns independent
# normal patterns; `pattern` replaces the first, `u_first` the first column
# of input 1's U. Sigma spreads the components' eigenvalues apart.
planted_inputs <- function(n, rows, pattern = NULL, u_first = NULL, noise = 0.05) {
  N <- length(rows)
  V <- matrix(rnorm(n * n), n)
  if (!is.null(pattern)) V[, 1] <- pattern
  V <- V / rep(sqrt(colSums(V^2)), each = n)
  sigma <- t(outer(1 + 0.4 * seq_len(n), seq(1, -1, length.out = N), `^`))
  D <- lapply(seq_len(N), function(i) {
    U <- qr.Q(qr(matrix(rnorm(rows[i] * n), rows[i])))
    if (i == 1L && !is.null(u_first)) U[, 1] <- u_first / sqrt(sum(u_first^2))
    noise_sd <- noise * min(sigma[i, ]) / sqrt(rows[i])
    U %*% diag(sigma[i, ]) %*% t(V) + matrix(rnorm(rows[i] * n, sd = noise_sd), rows[i])
  })
  names(D) <- paste0("D", seq_len(N))
  list(D = D, V = V)
}

# The fit's component that is the planted first pattern.
planted_component <- function(fit, V) colnames(fit$v)[which.max(abs(cor(fit$v, V[, 1])))]

# 1. Association: a factor of two groups of 12 samples; the planted pattern
# follows it (a shift of 3 standard deviations), the others are
# independent of it. Tested three ways: over every component with BH (the
# default) and with Holm, and as a user is steered to, over the components
# that assess() finds carrying signal (BH, and Holm). Also with four more
# covariates that nothing follows, as an annotation table usually has.
association_draw <- function(d) {
  set.seed(1000 + d)
  group <- factor(rep(c("ctrl", "case"), each = 12))
  case <- planted_inputs(24, c(150, 120, 100), pattern = 3 * (group == "case") + rnorm(24))
  fit <- hogsvd(case$D)
  target <- planted_component(fit, case$V)
  a <- assess(fit, case$D, seed = d)
  by_group <- data.frame(group = group)
  # The components called for the factor, and how many were tested.
  called <- function(res) {
    list(called = res$component[res$covariate == "group" & res$p_adjusted <= 0.05],
         tested = length(unique(res$component)))
  }
  # With no component above noise there is nothing to test: nothing called.
  signal_only <- function(adjust) {
    tryCatch(called(associate(fit, by_group, adjust = adjust, assessment = a)),
             tarnwick_argument_error = function(e) list(called = character(0L), tested = 0L))
  }
  paths <- list(
    bh = called(associate(fit, by_group)),
    holm = called(associate(fit, by_group, adjust = "holm")),
    signal_bh = signal_only("BH"), signal_holm = signal_only("holm"))
  table <- associate(fit, data.frame(group = group, age = rnorm(24), batch = gl(3, 8)[sample(24)],
                                     score = runif(24), sex = sample(c("F", "M"), 24, TRUE)))
  paths$table_bh <- called(table)
  outcome <- function(p) {
    false <- length(setdiff(p$called, target))
    c(exact = identical(p$called, target), missed = !target %in% p$called, other = false > 0L,
      false_share = false / max(1L, length(p$called)), tested = p$tested)
  }
  list(c(unlist(lapply(paths, outcome)),
         planted_signal = a$table[target, "class"] != "noise",
         table_null = any(table$p_adjusted[table$covariate != "group"] <= 0.05)))
}

# 2. Enrichment: 400 genes of input 1 in 20 sets of 20; the planted
# component's loadings are large (a shift of 2 standard deviations, of one
# sign, as for a pathway that goes up) for the members of set 1; the other
# sets are random.
enrichment_draw <- function(d) {
  set.seed(5000 + d)
  genes <- sprintf("g%03d", 1:400)
  sets <- split(sample(genes), rep(sprintf("set%02d", 1:20), each = 20))
  u <- rnorm(400) + 2 * (genes %in% sets$set01)
  case <- planted_inputs(12, c(400, 300), u_first = u)
  rownames(case$D[[1]]) <- genes
  fit <- hogsvd(case$D)
  target <- planted_component(fit, case$V)
  res <- suppressMessages(enrichment(fit, sets, components = target, inputs = "D1"))
  # Random sets against every component: each is a null test.
  null <- suppressMessages(enrichment(fit, sets[-1], inputs = "D1"))
  list(list(first = res$set[1] == "set01", null_p = null$p_value))
}

cat(sprintf("associate() and enrichment(): %d draws on %d cores\n\n", draws, cores))
t0 <- proc.time()[["elapsed"]]
a <- do.call(rbind, run_draws(association_draw))
percent <- function(hits) {
  p <- mean(hits)
  sprintf("%5.1f (%.1f)", 100 * p, 100 * sqrt(p * (1 - p) / length(hits)))
}
cat("1. A factor of 2 x 12 samples followed by one planted pattern of 24 (3 inputs, noise 5 %),\n",
    "   called at adjusted p <= 0.05. Per path, % of draws (s.e.); FDR the mean share of other\n",
    "   components among those called (%); tested the mean number of components tested:\n\n",
    sep = "")
paths <- c(bh = "every component, BH (the default)", holm = "every component, Holm",
           signal_bh = "assess()'s signal components, BH", signal_holm = "assess()'s signal components, Holm",
           table_bh = "every component, BH, with 4 null covariates")
cat(sprintf("   %-44s %13s %14s %13s %7s %7s %8s\n", "components tested", "planted only",
            "planted missed", "other called", "FDR", "tested", "vs 95 %"))
for (path in names(paths)) {
  col <- function(what) a[, paste(path, what, sep = ".")]
  cat(sprintf("   %-44s %13s %14s %13s %7.1f %7.1f %+8.1f\n", paths[[path]], percent(col("exact")),
              percent(col("missed")), percent(col("other")), 100 * mean(col("false_share")),
              mean(col("tested")),
              100 * (mean(col("exact")) - 0.95)))
}
cat("\n   assess() finds the planted component carrying signal  ", rate(a[, "planted_signal"]), "\n",
    "   with 4 null covariates, a null covariate called      ", rate(a[, "table_null"]), "\n", sep = "")
alone <- setdiff(names(paths), "table_bh")
best <- alone[which.max(colMeans(a[, paste0(alone, ".exact"), drop = FALSE]))]
share <- function(what) mean(a[, paste(best, what, sep = ".")])
se <- sqrt(share("exact") * (1 - share("exact")) / draws)
cat(sprintf(paste0(
  "\n   Target: with the factor alone, the planted component and no other in at least 95 %% of\n",
  "   draws. \"No other\" is a family-wise statement: a procedure that holds the family-wise\n",
  "   error at 0.05 (Holm) may call some other component in up to 5 %% of draws, so 95 %% is\n",
  "   the bound, reached only with full power and a conservative procedure; BH bounds the\n",
  "   share of false calls among the calls (FDR), not their chance: with one component found,\n",
  "   it calls another chiefly when the smallest null p-value is under 2 q / m, in about\n",
  "   2 q (m - 1) / m of draws (%.1f %% for the %.1f components tested on average), so a\n",
  "   smaller family hardly helps it; its own bound holds (FDR at most %.1f %% on any path).\n",
  "   Best path with the factor alone: %s,\n",
  "   %.1f %% (s.e. %.1f), %s;\n",
  "   it misses the planted component in %.1f %% of draws and calls another in %.1f %%:\n",
  "   the side that limits it is %s.\n"),
  100 * 2 * 0.05 * (mean(a[, "signal_bh.tested"]) - 1) / mean(a[, "signal_bh.tested"]),
  mean(a[, "signal_bh.tested"]), 100 * max(colMeans(a[, paste0(names(paths), ".false_share")])),
  paths[[best]], 100 * share("exact"), 100 * se,
  if (share("exact") >= 0.95) "at or above the target" else
    sprintf("%.1f points (%.1f s.e.) under it", 100 * (0.95 - share("exact")), (0.95 - share("exact")) / se),
  100 * share("missed"), 100 * share("other"),
  if (share("missed") > share("other")) "the misses" else "the other components called"))
cat(sprintf("   (%.0f s, assess() included)\n\n", proc.time()[["elapsed"]] - t0))

if (requireNamespace("limma", quietly = TRUE)) {
  t0 <- proc.time()[["elapsed"]]
  e <- run_draws(enrichment_draw)
  first <- vapply(e, `[[`, logical(1L), "first")
  null_p <- unlist(lapply(e, `[[`, "null_p"))
  cat("2. A set of 20 of 400 genes with loadings shifted 2 sd in one planted component of 12:\n")
  cat("   the planted set ranks first for it               ", rate(first), "\n", sep = "")
  cat(sprintf("   random sets called at p <= 0.05 (nominal 5 %%)   %5.2f %% of %d tests\n",
              100 * mean(null_p <= 0.05), length(null_p)))
  cat(sprintf("                   at p <= 0.01 (nominal 1 %%)      %5.2f %%\n",
              100 * mean(null_p <= 0.01)))
  cat(sprintf("   (%.0f s)\n\n", proc.time()[["elapsed"]] - t0))
} else {
  cat("2. Enrichment skipped: limma is not installed.\n\n")
}

# 3. Time of the table: 300 components x 20 covariates (10 numeric, 10
# factors of 3 levels, a few missing values), median of 5 runs.
set.seed(3)
n <- 300
fit <- hogsvd(list(a = matrix(rnorm(400 * n), 400), b = matrix(rnorm(350 * n), 350)), u = FALSE)
covariates <- c(lapply(1:10, function(j) replace(rnorm(n), sample(n, 5), NA)),
                lapply(1:10, function(j) gl(3, 100)[sample(n)]))
covariates <- as.data.frame(stats::setNames(covariates, c(paste0("num", 1:10), paste0("fac", 1:10))))
timing <- function(method) {
  median(replicate(5, system.time(associate(fit, covariates, method = method))[["elapsed"]]))
}
cat(sprintf("3. associate() of 300 components x 20 covariates: %.3f s (parametric), %.3f s (rank)\n",
            timing("parametric"), timing("rank")))
