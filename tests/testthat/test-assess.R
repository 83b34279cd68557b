# assess() and hogsvd(scale =). Calibration (coverage, false calls) is
# measured by bench/assess-calibration.R; here a small seeded case.

# D_i = Z_i Sigma_i V', Z_i Gaussian: components 1-2 common (equal sigma),
# 3 isolated to input 1 (sigma 1.8 against 0.2), 4 mixed and weaker in every
# input than what its rows permuted across the columns give at its rank
# (noise).
assess_case <- function(m = 600, seed = 2) {
  set.seed(seed)
  n <- 4
  V <- qr.Q(qr(matrix(rnorm(n * n), n))) %*% diag(c(1, 0.8, 0.6, 0.4))
  sigma <- rbind(c(1, 1.2, 1.8, 0.5), c(1, 1.2, 0.2, 0.3), c(1, 1.2, 0.2, 0.15))
  D <- lapply(1:3, function(i) matrix(rnorm(m * n), m) %*% diag(sigma[i, ]) %*% t(V))
  names(D) <- c("a", "b", "c")
  list(D = D, V = V / rep(sqrt(colSums(V^2)), each = n))
}

case <- assess_case()
fit <- hogsvd(case$D, u = FALSE)
res <- assess(fit, case$D, B = 60, null = 40, seed = 3)

test_that("planted common and isolated components are classified as planted", {
  # The fit's component along each planted v.
  at <- apply(abs(crossprod(case$V, fit$v)), 1, which.max)
  tab <- res$table
  expect_equal(tab$class[at], c("common", "common", "specific", "noise"))
  expect_equal(tab$signal_in[at], c("a+b+c", "a+b+c", "a", ""))
  expect_equal(tab$class[at[3]], "specific")
  expect_equal(tab$specific_to[at[3]], "a")
  expect_lt(tab$p_adjusted[at[3]], 0.05)
  # One row per component and input.
  df <- as.data.frame(res)
  expect_equal(df$share[df$component == paste0("C", at[3]) & df$input == "a"], res$share["a", at[3]])
  expect_output(print(res), "Specific to a: ")
  expect_output(print(summary(res)), "specific: a")
})

test_that("intervals contain the point estimates", {
  expect_true(all(res$share_lower <= res$share & res$share <= res$share_upper))
  expect_true(all(res$table$lambda_lower <= res$table$lambda_upper))
  expect_true(all(res$table$null_lower <= res$table$null_upper))
})

test_that("the same seed gives the same assessment on every back end, and the RNG state is kept", {
  # Workers and schedulers run no native code: under a memory tool they only add time.
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  set.seed(10)
  before <- runif(1)
  set.seed(10)
  again <- assess(fit, case$D, B = 30, null = 20, seed = 5)
  expect_identical(runif(1), before)
  expect_identical(assess(fit, case$D, B = 30, null = 20, seed = 5)$table, again$table)
  skip_if_not_installed("BiocParallel")
  skip_on_cran()
  params <- list(serial = BiocParallel::SerialParam(), snow = BiocParallel::SnowParam(2))
  if (.Platform$OS.type != "windows") params$multicore <- BiocParallel::MulticoreParam(2)
  # The Gaussian replicates among them, drawn where they are decomposed.
  expect_identical(dim(again$replicates$gauss_values), c(4L, 30L))
  for (p in params) {
    other <- assess(fit, case$D, B = 30, null = 20, seed = 5, BPPARAM = p)
    expect_identical(other$table, again$table)
    # The noise replicates' fractions among them.
    expect_identical(other$replicates, again$replicates)
    expect_identical(other$noise_p_adjusted, again$noise_p_adjusted)
  }
  # An on-disk input, read a block at a time on the workers, gives the same.
  skip_if_not_installed("HDF5Array")
  disk <- case$D
  disk$b <- HDF5Array::writeHDF5Array(disk$b, tempfile(fileext = ".h5"), "b")
  on_disk <- assess(fit, disk, B = 30, null = 20, seed = 5, BPPARAM = params$snow)
  expect_identical(on_disk$table, again$table)
})

test_that("scale makes the decomposition and its assessment invariant to the scales it removes", {
  small <- lapply(case$D, function(d) d[1:40, ])
  cases <- list(
    frobenius = list(x = Map(`*`, small, c(1e3, 1, 1e-2)), rule = "frobenius"),
    rows = list(x = c(list(a = rbind(small$a, small$a)), small[-1]), rule = "rows"))
  for (cs in cases) {
    ref <- suppressMessages(hogsvd(small, scale = cs$rule))
    got <- suppressMessages(hogsvd(cs$x, scale = cs$rule))
    expect_equal(got$values, ref$values, tolerance = 1e-8)
    expect_equal(got$share, ref$share, tolerance = 1e-8)
    expect_equal(abs(crossprod(got$v, ref$v))[cbind(1:4, 1:4)], rep(1, 4), tolerance = 1e-8)
    # project() scales new data by the same rule: an input's own sigma back.
    expect_equal(project(got, cs$x$b)$sigma, got$sigma["b", ], tolerance = 1e-8)
    # The scaled inputs are rebuilt from U, sigma and V.
    rebuilt <- reconstruct(got)$a
    expect_equal(rebuilt * got$scale[["a"]], cs$x$a, tolerance = 1e-8, ignore_attr = TRUE)
  }
  expect_equal(unname(suppressMessages(hogsvd(small))$share), unname(suppressMessages(hogsvd(small, scale = "none"))$share))
  # The assessment too, with the same seed.
  x <- Map(`*`, case$D, c(50, 1, 0.1))
  a1 <- assess(hogsvd(case$D, scale = "frobenius"), case$D, B = 30, null = 20, seed = 2)
  a2 <- assess(hogsvd(x, scale = "frobenius"), x, B = 30, null = 20, seed = 2)
  expect_equal(a2$share_lower, a1$share_lower, tolerance = 1e-6)
  expect_equal(a2$table$class, a1$table$class)
})

test_that("bad arguments are refused by name", {
  bad <- list(
    list(args = list(B = 5), name = "`B`"), list(args = list(B = 50.5), name = "`B`"),
    list(args = list(B = "100"), name = "`B`"), list(args = list(null = 0), name = "`null`"),
    list(args = list(noise = 10), name = "`noise`"), list(args = list(noise = 2.5), name = "`noise`"),
    # Three inputs at level 0.95: 1 / (1 + noise) cannot reach 0.05 / 3 below 59.
    list(args = list(noise = 58), name = "`noise` must be at least 59"),
    list(args = list(level = 1), name = "`level`"), list(args = list(level = 0.2), name = "`level`"),
    list(args = list(level = NA_real_), name = "`level`"),
    list(args = list(seed = "a"), name = "`seed`"), list(args = list(seed = 1.5), name = "`seed`"),
    list(args = list(seed = c(1, 2)), name = "`seed`"),
    list(args = list(x = case$D[1:2]), name = "`x`"),
    list(args = list(object = case$D), name = "`object`"))
  for (b in bad) {
    call <- list(object = fit, x = case$D, B = 30, null = 20, seed = 1)
    call[names(b$args)] <- b$args
    e <- error_of(do.call(assess, call))
    expect_s3_class(e, "tarnwick_argument_error")
    expect_match(conditionMessage(e), b$name, fixed = TRUE)
  }
  e <- error_of(hogsvd(case$D, scale = "sd"))
  expect_s3_class(e, "tarnwick_argument_error")
  expect_match(conditionMessage(e), "`scale`", fixed = TRUE)
})

test_that("the streams start where R's own seeding of L'Ecuyer-CMRG would, and leave the session's alone", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]))
  set.seed(3, kind = "Mersenne-Twister")
  session <- .Random.seed
  for (seed in c(1, 12345, 2147483647, -5, 0)) {
    streams <- tarnwick:::assess_streams(seed, 2L)
    expect_identical(.Random.seed, session)
    RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
    set.seed(seed)
    expect_identical(streams$parent, .Random.seed, label = sprintf("seed %g", seed))
    expect_identical(streams$null[[2L]], parallel::nextRNGStream(parallel::nextRNGStream(
      parallel::nextRNGStream(parallel::nextRNGStream(.Random.seed)))))
    # The Gaussian replicates' stream comes after all the chunks' streams.
    expect_identical(streams$gauss, Reduce(function(s, k) parallel::nextRNGStream(s), 1:7, .Random.seed))
    RNGkind("Mersenne-Twister")
    assign(".Random.seed", session, envir = globalenv())
  }
})

test_that("a fit that left out rows with missing values is assessed on the same kept rows", {
  # NA rows among the rows of one chunk: the kept rows, in order, are the
  # rows of the clean data, so the replicates are the clean data's.
  clean <- lapply(case$D, function(d) d[1:120, ])
  holes <- clean
  holes$a <- rbind(clean$a[1:50, ], NA, clean$a[51:120, ])
  holes$b[c(3, 77), 2] <- NA
  clean$b <- clean$b[-c(3, 77), ]
  for (rule in c("none", "frobenius")) {
    fit_na <- hogsvd(holes, u = FALSE, na = "omit", scale = rule)
    fit_clean <- hogsvd(clean, u = FALSE, scale = rule)
    got <- assess(fit_na, holes, B = 30, null = 20, seed = 4)
    want <- assess(fit_clean, clean, B = 30, null = 20, seed = 4)
    expect_equal(got$table$lambda, unname(fit_na$values))
    expect_equal(got$replicates, want$replicates, tolerance = 1e-8)
    expect_equal(got$share_lower, want$share_lower, tolerance = 1e-8)
  }
  # Other rows with missing values than the fit's are other data.
  other <- holes
  other$a[5, 1] <- NA
  expect_error(assess(fit_na, other, B = 20, null = 20), "the fit kept 120", class = "tarnwick_argument_error")
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_if_not_installed("BiocParallel")
  skip_on_cran()
  on_workers <- assess(fit_na, holes, B = 30, null = 20, seed = 4, BPPARAM = BiocParallel::SnowParam(2))
  expect_identical(on_workers$table, got$table)
})

test_that("a group joins components whose eigenvectors the replicates turn into each other, and no more", {
  # Replicates' matched eigenvectors in the fit's coordinates (n x n x B):
  # each turned by between `deg` degrees (a random sign) in the plane of
  # the pairs given, untouched elsewhere.
  turned <- function(n, pairs, deg, B = 41) {
    set.seed(1)
    M <- array(diag(n), c(n, n, B))
    for (b in seq_len(B)) {
      for (p in pairs) {
        t <- runif(1, deg[1], deg[2]) * pi / 180 * sample(c(-1, 1), 1)
        M[p, p, b] <- rbind(c(cos(t), -sin(t)), c(sin(t), cos(t)))
      }
    }
    M
  }
  cases <- list(
    # Matches near a coin flip (45 degrees) in one plane.
    space = list(M = turned(3, list(1:2), c(25, 45)), group = c(1L, 1L, 2L)),
    apart = list(M = turned(3, list(1:2, 2:3), c(0, 8)), group = 1:3),
    # Turned part of the way (median 12 degrees): told apart.
    partly = list(M = turned(3, list(1:2), c(0, 24)), group = 1:3),
    # A chain: 2 turns into 1 and 3 into 2, so all three share a space.
    chain = list(M = turned(4, list(1:2, 2:3), c(25, 45)), group = c(1L, 1L, 1L, 2L)),
    single = list(M = array(1, c(1, 1, 5)), group = 1L))
  for (cs in cases) expect_identical(pattern_groups(cs$M), cs$group)
})

test_that("close eigenvalues with distinct patterns keep their own shares and intervals", {
  # Components isolated to a and to b, eigenvalues 6.3 and 5.3 in the
  # population, whose lambda intervals overlap at m = 600.
  set.seed(5)
  n <- 4
  V <- qr.Q(qr(matrix(rnorm(n * n), n))) %*% diag(c(1, 0.8, 0.6, 0.4))
  V <- V / rep(sqrt(colSums(V^2)), each = n)
  share <- cbind(c(0.9, 0.05, 0.05), c(0.05, 0.88, 0.07), 1 / 3, c(0.5, 0.3, 0.2))
  D <- lapply(1:3, function(i) matrix(rnorm(600 * n), 600) %*% (sqrt(3 * share[i, ]) * t(V)))
  names(D) <- c("a", "b", "c")
  close_fit <- hogsvd(D, u = FALSE)
  a <- assess(close_fit, D, B = 60, null = 40, seed = 1)
  at <- apply(abs(crossprod(V, close_fit$v)), 1, which.max)[1:2]
  tab <- a$table[at, ]
  expect_gt(tab$lambda_upper[2], tab$lambda_lower[1])
  expect_false(tab$group[1] == tab$group[2])
  expect_true(all(tab$resolved))
  expect_equal(a$share[, at], close_fit$share[, at])
  expect_true(all(a$share_lower[, at] <= share[, 1:2] & share[, 1:2] <= a$share_upper[, at]))
  expect_identical(tab$class, c("specific", "specific"))
  expect_false(any(grepl("c", tab$specific_to)))
})

test_that("a group's share intervals span its members', and reach an equal share where lambda may be 1", {
  # N = 2: members 1 and 2 of one group with fitted shares 0.6 and 0.2 in
  # input 1, component 3 of its own at 0.7; replicates of spread 0.01.
  set.seed(1)
  fit_share <- cbind(c(0.6, 0.4), c(0.2, 0.8), c(0.7, 0.3))
  reps <- array(fit_share, c(2, 3, 400)) + rnorm(2 * 3 * 400, sd = 0.01)
  z <- stats::qnorm(0.975)
  for (reaches in list(FALSE, c(FALSE, FALSE, TRUE))) {
    sh <- share_intervals(fit_share, reps, c(1L, 1L, 2L), 0.95, 2, reaches)
    expect_equal(sh$share, cbind(c(0.4, 0.6), c(0.4, 0.6), c(0.7, 0.3)))
    # Either member may be either population share: both intervals hold
    # both fitted shares, and little more.
    for (k in 1:2) {
      expect_true(all(sh$iv$lower[, k] < c(0.2, 0.4) & c(0.6, 0.8) < sh$iv$upper[, k]))
      expect_equal(sh$iv$upper[, k] - sh$iv$lower[, k], c(0.4, 0.4) + 2 * z * 0.01, tolerance = 0.05)
    }
    own <- cbind(fit_share[, 3] - z * 0.01, fit_share[, 3] + z * 0.01)
    if (isTRUE(reaches[3])) own <- cbind(pmin(own[, 1], 0.5), pmax(own[, 2], 0.5))
    expect_equal(cbind(sh$iv$lower[, 3], sh$iv$upper[, 3]), own, tolerance = 0.05)
    expect_true(all(sh$adj$lower <= sh$iv$lower & sh$iv$upper <= sh$adj$upper))
  }
})

test_that("lambda intervals take the replicates' bias off the estimate, and hold it where there is none", {
  set.seed(3)
  noise <- rnorm(400)
  # One set of replicates given as both (bootstrap and Gaussian).
  one_set <- function(est, reps, level, top = Inf) lambda_intervals(est, reps, reps, level, top)
  # Replicates spread evenly around the estimate on the log scale: the
  # interval holds it, near the percentile interval.
  even <- one_set(c(40, 3), rbind(40 * exp(0.1 * noise), 3 * exp(0.05 * noise)), 0.95)
  expect_true(all(even[, 1] < c(40, 3) & c(40, 3) < even[, 2]))
  # The estimate less the replicates' mean shift beyond it, plus or minus the
  # normal quantile times their spread (on the log scale).
  expect_equal(even[1, ], 40 * exp(-0.1 * mean(noise) + c(-1, 1) * qnorm(0.975) * 0.1 * sd(noise)))
  # Replicates all above the estimate (noise raising an eigenvalue): the
  # interval lies below the estimate, its lower end clamped at 1.
  raised <- one_set(1.2, matrix(seq(1.25, 1.6, length.out = 200), 1), 0.95)
  expect_lt(raised[2], 1.2)
  expect_identical(raised[1], 1)
  # Replicates all below it: the upper end stops at lambda_max.
  lowered <- one_set(2, matrix(seq(1.1, 1.5, length.out = 200), 1), 0.95, top = 2.5)
  expect_identical(lowered[2], 2.5)
  expect_gt(lowered[1], 2)
})

test_that("lambda intervals span both sets' corrected centres, with the larger spread", {
  set.seed(5)
  z <- rnorm(300)
  z <- (z - mean(z)) / sd(z)
  # Log replicates with mean shift `shift` above log(10) and spread `sd`.
  reps <- function(shift, sd) matrix(10 * exp(shift + sd * z), 1)
  cases <- list(
    gaussian_biased = list(boot = reps(0.2, 0.1), gauss = reps(1, 0.3), shift = c(0.2, 1), sd = 0.3),
    boot_wider = list(boot = reps(0.2, 0.5), gauss = reps(1, 0.3), shift = c(0.2, 1), sd = 0.5),
    boot_biased = list(boot = reps(0.3, 0.1), gauss = reps(0.1, 0.2), shift = c(0.1, 0.3), sd = 0.2),
    neither = list(boot = reps(0, 0.1), gauss = reps(0, 0.1), shift = c(0, 0), sd = 0.1))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    got <- lambda_intervals(10, k$boot, k$gauss, 0.9)
    # The lower end takes off the larger shift, the upper end the smaller.
    want <- 10 * exp(-c(max(k$shift), min(k$shift)) + c(-1, 1) * qnorm(0.95) * k$sd)
    expect_equal(drop(got), pmax(want, 1), label = nm)
  }
})

test_that("Gaussian replicates draw Wishart Gram matrices with the data's as their mean", {
  set.seed(6)
  n <- 3
  L <- matrix(rnorm(n * n), n)
  G <- tcrossprod(L)
  stream <- tarnwick:::assess_streams(8, 1L)$gauss
  draws <- function(G, rows, rule = "none", FFt = diag(n), at = seq_len(4000)) {
    reps <- gauss_replicates(list(G), at, stream, rows, rule)
    vapply(reps, function(r) with_rng(NULL, gauss_grams(r, FFt))[[1L]], numeric(n * (n + 1) / 2))
  }
  low <- which(lower.tri(G, diag = TRUE))
  # Rows at least n (Bartlett) and fewer (the rows themselves), with G of
  # rank 2 there: mean G, variance (G_jk^2 + G_jj G_kk) / rows entrywise.
  G2 <- G - tcrossprod(eigen(G)$vectors[, 3]) * eigen(G)$values[3]
  for (k in list(list(G = G, rows = 12L), list(G = G2, rows = 2L))) {
    W <- draws(k$G, k$rows)
    sdev <- sqrt((k$G^2 + tcrossprod(diag(k$G)))[low] / k$rows)
    expect_lt(max(abs(rowMeans(W) - k$G[low]) / (sdev / sqrt(ncol(W)))), 4.5)
    expect_equal(apply(W, 1, sd), sdev, tolerance = 0.08)
  }
  # Of rank 2 as its mean.
  expect_lt(min(abs(eigen(unpack_lower(W[, 1], n))$values)), 1e-10 * max(G2))
  # Replicate b comes from substream b, whichever replicates are drawn with it.
  expect_identical(draws(G, 12L, at = 5:6)[, 2], draws(G, 12L, at = 1:6)[, 6])
  # Scaled by the fit's rule: "frobenius" makes each tr(F'GF) one.
  FFt <- crossprod(matrix(rnorm(n * n), n))
  W <- draws(G, 12L, "frobenius", FFt, at = 1:3)
  expect_equal(apply(W, 2, function(w) sum(unpack_lower(w, n) * FFt)), rep(1, 3))
})

test_that("each kind of replicate gets what it needs of its components, as the whole would give it", {
  set.seed(3)
  n <- 6
  G <- lapply(1:3, function(i) crossprod(matrix(rnorm(20 * n), 20)) / 60)
  FFt <- crossprod(matrix(rnorm(n * n), n))
  whole <- replicate_components(G, 0.1, FFt)
  expect_setequal(names(whole), c("values", "U", "share", "explained", "along", "grams", "order", "total"))
  for (k in list(list(kind = "null", has = "values"), list(kind = "gauss", has = c("values", "U")),
                 list(kind = "boot", has = c("values", "U", "share", "explained", "total")))) {
    part <- replicate_components(G, 0.1, FFt, k$kind)
    expect_named(part, c(k$has, if (k$kind == "boot") "pairs"), ignore.order = TRUE)
    expect_equal(part[k$has], whole[k$has], tolerance = 1e-13)
  }
})

# Three inputs of 60 rows and 40 columns: the columns' share in input a
# against b and c from 1:30 to 30:1, V orthonormal, so lambda_k is known.
few_rows_case <- function(seed, n = 40, m = 60) {
  set.seed(seed)
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  sigma2 <- rbind(10^seq(-1.5, 1.5, length.out = n), 1, 1)
  D <- lapply(1:3, function(i) matrix(rnorm(m * n), m) %*% (sqrt(sigma2[i, ]) * t(V)))
  names(D) <- c("a", "b", "c")
  list(D = D, V = V, lambda = apply(sweep(sigma2, 2, colSums(sigma2), "/"), 2, lambda_of))
}

test_that("with rows only 1.5 times the columns, lambda intervals cover the population's", {
  covered <- lapply(1:3, function(seed) {
    s <- few_rows_case(seed)
    fit <- hogsvd(s$D, u = FALSE, scale = "rows")
    a <- assess(fit, s$D, B = 100, null = 20, noise = 60, seed = seed)
    at <- match_components(crossprod(s$V, fit$v))
    boot_only <- lambda_intervals(fit$values, a$replicates$values, a$replicates$values, 0.95)[at, ]
    within <- function(lower, upper) lower <= s$lambda & s$lambda <= upper
    # The inverse Gram matrices raise the estimates (S on average by
    # m / (m - n - 1) = 3.2; the eigenvalues here by a median factor near 2).
    expect_gt(median(fit$values[at] / s$lambda), 1.5)
    cbind(assess = within(a$table$lambda_lower[at], a$table$lambda_upper[at]),
          boot_only = within(boot_only[, 1], boot_only[, 2]))
  })
  rate <- colMeans(do.call(rbind, covered))
  expect_gt(rate[["assess"]], 0.9)
  # The bootstrap alone takes off too little of that.
  expect_lt(rate[["boot_only"]], 0.9)
})

# Evaluates `expr` with the package's constants `values` (a named list) in
# place of their own.
with_constants <- function(values, expr) {
  ns <- asNamespace("tarnwick")
  old <- mget(names(values), envir = ns)
  for (nm in names(values)) utils::assignInNamespace(nm, values[[nm]], "tarnwick")
  on.exit(for (nm in names(old)) utils::assignInNamespace(nm, old[[nm]], "tarnwick"))
  expr
}

# Evaluates `expr` with assess()'s fewest bootstrap units per input set to
# `units`, so that a small input is cut into units of several rows.
with_min_units <- function(units, expr) with_constants(list(assess_min_units = units), expr)

test_that("bootstrap units sum every row once, with its unit's weight", {
  set.seed(4)
  Y <- matrix(rnorm(53 * 5), 53)
  g <- 4L # 14 units, the last of one row
  units <- ceiling(53 / g)
  W <- cbind(1, matrix(rexp(units * 2), units))
  # All units' Grams in one run, and in runs of three units.
  for (cells in c(1e6, 3 * 15)) {
    got <- tarnwick:::unit_sums(Y, g, W, cells = cells)
    for (j in 1:3) {
      w <- W[ceiling(seq_len(53) / g), j]
      expect_equal(tarnwick:::unpack_lower(got$gram[, j], 5), t(Y) %*% (w * Y), tolerance = 1e-12)
      expect_equal(got$wsum[j], sum(w))
    }
  }
  # All weights 1: the rows' Gram matrix, every row counted once.
  expect_equal(tarnwick:::unpack_lower(got$gram[, 1], 5), crossprod(Y), tolerance = 1e-12)
  expect_equal(got$wsum[1], 53)
  # The null's whole units: each replicate's Gram of the units dealt to
  # inputs 1 and 2 of 3 (0: a unit cut between inputs, summed elsewhere).
  to <- cbind(rep_len(c(1L, 2L, 3L, 0L), units), rep(2L, units))
  for (cells in c(1e6, 3 * 15)) {
    got <- tarnwick:::unit_sums(Y, g, W, to, N = 3L, cells = cells)
    for (j in 1:2) for (i in 1:2) {
      at <- to[ceiling(seq_len(53) / g), j] == i
      expect_equal(tarnwick:::unpack_lower(got$null[, i, j], 5), crossprod(Y[at, , drop = FALSE]), tolerance = 1e-12)
    }
  }
})

test_that("the null deals a chunk's units whole and cuts the others row by row, its counts to each input", {
  # Rows of 1, i, i^2: a Gram matrix's first entry counts its rows.
  set.seed(2)
  r <- 13L
  Y <- cbind(1, seq_len(r), seq_len(r)^2)
  low <- tarnwick:::sym_index(3)$low
  for (counts in list(c(5L, 0L, 8L), c(0L, 13L, 0L), c(1L, 1L, 11L), c(6L, 7L))) {
    N <- length(counts)
    d <- tarnwick:::deal_units(tarnwick:::unit_sizes(r, 4L), counts)
    # Every row once, with its unit's input or, cut, its own.
    input <- d$whole[ceiling(seq_len(r) / 4)]
    expect_true(all(input[d$rows] == 0L) && all(input[setdiff(seq_len(r), d$rows)] > 0L))
    input[d$rows] <- d$to
    expect_identical(tabulate(input, N), counts)
    out <- tarnwick:::with_rng(NULL, tarnwick:::unit_replicates(
      Y, 4L, tarnwick:::lecuyer_seed(1), 1L, tarnwick:::lecuyer_seed(2), 1:3, matrix(counts, N, 3)))
    expect_equal(as.vector(out$null[1, , ]), rep(counts[-N], 3))
    # The last input's rows are the rest.
    last <- tarnwick:::null_columns(out$null, crossprod(Y)[low])[, N * (1:3)]
    expect_equal(last[1, ], rep(counts[N], 3))
  }
})

test_that("an assessment in bootstrap units is the same on every back end", {
  skip_if(under_memory_tool(), "BiocParallel workers under a memory tool")
  skip_if_not_installed("BiocParallel")
  skip_on_cran()
  # 600 rows per input in 100 units of 6 rows.
  expect_identical(with_min_units(100L, tarnwick:::unit_rows(600L, 4L)), 6L)
  serial <- with_min_units(100L, assess(fit, case$D, B = 40, null = 20, seed = 6))
  expect_false(identical(serial$replicates, assess(fit, case$D, B = 40, null = 20, seed = 6)$replicates))
  expect_true(all(serial$share_lower <= serial$share & serial$share <= serial$share_upper))
  expect_true(all(serial$table$lambda_lower <= serial$table$lambda_upper))
  # The planted components are still found as planted.
  at <- apply(abs(crossprod(case$V, fit$v)), 1, which.max)
  expect_equal(serial$table$class[at[1:3]], c("common", "common", "specific"))
  expect_equal(serial$table$specific_to[at[3]], "a")
  params <- list(snow = BiocParallel::SnowParam(2))
  if (.Platform$OS.type != "windows") params$multicore <- BiocParallel::MulticoreParam(2)
  for (p in params) {
    other <- with_min_units(100L, assess(fit, case$D, B = 40, null = 20, seed = 6, BPPARAM = p))
    expect_identical(other$table, serial$table)
    expect_identical(other$replicates, serial$replicates)
  }
})

test_that("replicates that lost rank to rounding are left out, and the rest keep lambda >= 1", {
  # Input b's last 8 rows are one row times -3, -1, 1, 3: a null replicate
  # dealing a few of them to the 5 rows of a leaves a singular to rounding.
  set.seed(1)
  x <- list(a = matrix(rnorm(20), 5), b = rbind(matrix(rnorm(32), 8), matrix(c(-3, -1, 1, 3), 8, 4)))
  a <- assess(suppressMessages(hogsvd(x)), x, B = 20, null = 40, seed = 2)
  expect_gt(a$failed[["null"]], 0)
  expect_identical(ncol(a$replicates$null_values), 40L - a$failed[["null"]])
  expect_identical(names(a$failed), c("bootstrap", "null", "noise", "gaussian"))
  expect_identical(ncol(a$replicates$gauss_values), 20L - a$failed[["gaussian"]])
  for (v in list(a$replicates$values, a$replicates$null_values)) {
    expect_true(all(is.finite(v)))
    expect_gte(min(v), 1 - 1e-8)
    # Not 1/eps: the largest kept is a few times the fit's own largest.
    expect_lt(max(v), 100 * max(a$table$lambda))
  }
  expect_gte(min(a$table$null_lower), 1 - 1e-8)
})

test_that("a chunk of a single row is dealt to the null as that row", {
  set.seed(3)
  cases <- list(
    one_row = list(a = matrix(rnorm(5), 5), b = matrix(rnorm(1), 1)),
    # 65,536 rows of 4 columns are a chunk: the 65,537th is a chunk alone.
    chunk_and_one = list(a = matrix(rnorm(65537 * 4), 65537), b = matrix(rnorm(40), 10)))
  for (x in cases) {
    a <- assess(hogsvd(x, u = FALSE), x, B = 20, null = 20, seed = 1)
    expect_true(all(is.finite(a$replicates$null_values)))
  }
})

test_that("summary() prints whole numbers without a bare point, and shares under any input names", {
  # Inputs named like columns of the table; component 1 is class's (lambda in the thousands).
  set.seed(1)
  x <- list(class = matrix(rnorm(600), 200, 3), lambda = matrix(rnorm(450), 150, 3))
  x$class[, 1] <- 60 * x$class[, 1]
  a <- assess(hogsvd(x), x, B = 20, null = 20, seed = 2)
  s <- summary(a)
  expect_identical(s$table$lambda, a$table$lambda)
  expect_identical(s$share[, "lambda"], a$share["lambda", ])
  expect_identical(s$share_upper[, "class"], a$share_upper["class", ])
  expect_gt(a$table$lambda[1], 1000)
  out <- capture.output(print(s))
  expect_false(any(grepl("[0-9]\\.([ ,]|\\]|$)", out)))
  expect_snapshot(print(s))
  # The inputs a component is specific to, under one name in every form.
  expect_identical(a$table$specific_to, c("class", "", ""))
  expect_identical(unique(as.data.frame(a)$specific_to), c("class", ""))
})

test_that("progress names the function, counts jobs as jobs and shows the replicates", {
  # Each job's last line only (shown at once, then never before a job's end),
  # and the jobs' sums sent back in two passes.
  set.seed(7)
  x <- list(a = matrix(rnorm(450), 150), b = matrix(rnorm(300), 100))
  x$a[20, 2] <- NA
  # (8 n^2 bytes per replicate, job and input of a null replicate.)
  bytes <- 8 * 3^2 * 2 * (20 + 2 * 20 + 40)
  lines <- function(expr) {
    out <- character()
    with_constants(list(progress_delay = 0, progress_interval = Inf, assess_pass_mb = bytes / 1.5 / 2^20),
      withCallingHandlers(expr, message = function(m) {
        out <<- c(out, trimws(gsub("[\r\n]", "", conditionMessage(m)), "right"))
        invokeRestart("muffleMessage")
      }))
    out[nzchar(out)]
  }
  expect_snapshot({
    cat(lines(fit <- hogsvd(x, na = "omit", block_rows = 50, progress = TRUE)), sep = "\n")
    cat(lines(assess(fit, x, B = 20, null = 20, noise = 40, seed = 1, progress = TRUE)), sep = "\n")
  })
})

test_that("assess() refuses data that are not the fitted data, saying what differs", {
  set.seed(5)
  x <- list(a = matrix(rnorm(240), 60, dimnames = list(paste0("r", 1:60), c("p", "q", "s", "t"))),
            b = matrix(rnorm(160), 40), c = matrix(rnorm(200), 50))
  fit <- hogsvd(x)
  # Same names and shapes, the values of two inputs exchanged.
  x40 <- lapply(x, function(m) m[1:40, ])
  swap <- x40
  swap[c("b", "c")] <- x40[c("c", "b")]
  alter <- function(f) {
    y <- x
    f(y)
  }
  cases <- list(
    list(alter(function(y) {
      y$b[3, 2] <- y$b[3, 2] + 0.5
      y
    }), "the values of element 2 \\(\"b\"\\) of `x` differ"),
    list(alter(function(y) within(y, c <- c * (1 + 1e-6))), "the values of element 3 \\(\"c\"\\) of `x` differ"),
    list(x[c(2, 1, 3)], "it has the inputs of the fitted data in another order: \"b\" at 1, where the fit has \"a\""),
    list(setNames(x, c("a", "B", "c")), "it names its inputs \"B\" where the fitted data had \"b\""),
    list(x[1:2], "it has 2 inputs; the fitted data had 3"),
    list(alter(function(y) within(y, a <- a[c(2, 1, 3:60), ])),
         "element 1 \\(\"a\"\\) of `x` has the rows of the fitted data in another order: \"r2\" at 1"),
    list(alter(function(y) {
      rownames(y$a)[7] <- "x7"
      y
    }), "element 1 \\(\"a\"\\) of `x` names its rows \"x7\" where the fitted data had \"r7\""),
    list(alter(function(y) within(y, b <- b[-1, ])), "element 2 \\(\"b\"\\) of `x` has 39 rows; the fitted one had 40"),
    list(lapply(x, function(m) m[, c(2, 1, 3, 4)]), "it has the columns of the fitted data in another order"),
    list(lapply(x, function(m) m[, 1:3]), "its inputs have 3 columns; the fitted ones had 4"),
    list(swap, "the values of element 2 \\(\"b\"\\) of `x`, element 3 \\(\"c\"\\) of `x` differ"))
  fit40 <- hogsvd(x40)
  for (cs in cases) {
    against <- if (identical(cs[[1]], swap)) fit40 else fit
    e <- error_of(assess(against, cs[[1]], B = 20, null = 20, seed = 1))
    expect_s3_class(e, "tarnwick_argument_error")
    expect_match(conditionMessage(e), "^`x` must be the data `object` was fitted to, but ")
    expect_match(conditionMessage(e), cs[[2]])
  }
  # The fitted data, however ill-conditioned, scaled or weighted, are
  # accepted. (Without a weight, the Gram matrices of a replicate cannot
  # resolve shares of 1e-23 as this fit's of condition 1e8 has.)
  for (kappa in c(1, 1e8)) {
    case <- planted_kappa(kappa, rows = c(50, 80, 30), n = 6, seed = 2)
    d <- case$D
    d[[2]] <- d[[2]] %*% diag(10^(0:5))
    for (rule in c("none", "frobenius")) for (w in if (kappa > 1) 1 else c(0, 1)) {
      got <- assess(hogsvd(d, u = FALSE, scale = rule, weight = w), d, B = 20, null = 20, seed = 1)
      expect_s3_class(got, "hogsvd_assessment")
    }
  }
})

test_that("a fit by the classic route is known again on its own data", {
  # Its eigenvectors come from Gram matrices: its shares carry the rounding of
  # the squared condition, which the orthogonal route's margin refused.
  x <- source(test_path("fixtures", "gram-shares.R"))$value
  fit <- suppressMessages(hogsvd(x, method = "gram", weight = 1, scale = "rows", na = "omit", block_rows = 2))
  expect_s3_class(assess(fit, x, B = 20, null = 20, seed = 1), "hogsvd_assessment")
  x[[2]][1, 1] <- x[[2]][1, 1] * 1.01
  expect_error(assess(fit, x, B = 20, null = 20, seed = 1), "the values of element 2", class = "tarnwick_argument_error")
  # Where its shares are further off than its data can tell, the fit is
  # said to be inaccurate, not the data to be others; the orthogonal route
  # assesses the same data.
  y <- source(test_path("fixtures", "gram-inaccurate.R"))$value
  fit <- suppressMessages(hogsvd(y, method = "gram", weight = 1, scale = "rows"))
  expect_error(assess(fit, y, B = 20, null = 20, seed = 1), "refit with `method = \"orthogonal\"`",
               class = "tarnwick_accuracy_error")
  expect_s3_class(assess(hogsvd(y, weight = 1, scale = "rows"), y, B = 20, null = 20, seed = 1),
                  "hogsvd_assessment")
})
