rel_err <- function(x, truth) max(abs(x - truth) / abs(truth))
cos_err <- function(v, truth) max(1 - abs(colSums(v * truth)))

test_that("planted bases of condition up to 1e8 are recovered, with and without weight", {
  # kappa, weight, tolerance for sigma and values, for v (1 - |cos|). The
  # data themselves carry errors of about kappa * eps relative.
  cases <- rbind(c(1e2, 0, 1e-10, 1e-12), c(1e4, 0, 1e-10, 1e-12), c(1e6, 0, 1e-10, 1e-12),
                 c(1e2, 1, 1e-10, 1e-12), c(1e6, 1, 3e-10, 1e-12), c(1e8, 0, 1e-7, 1e-12))
  for (k in seq_len(nrow(cases))) {
    kappa <- cases[k, 1]
    p <- cases[k, 2]
    case <- planted_kappa(kappa)
    truth <- planted_truth(case, p)
    expect_no_warning(fit <- hogsvd(case$D, weight = p))
    label <- sprintf("kappa %g, weight %g", kappa, p)
    expect_lt(rel_err(fit$sigma, truth$sigma), cases[k, 3], label = label)
    expect_lt(rel_err(fit$values, truth$values), cases[k, 3], label = label)
    expect_lt(cos_err(fit$v, truth$v), cases[k, 4], label = label)
  }
})

test_that("scaling every input by 1e-160 or 1e160 scales sigma and nothing else", {
  case <- planted_kappa(1e2, seed = 2)
  fit <- hogsvd(case$D)
  for (s in c(1e-160, 1e160)) {
    scaled <- hogsvd(lapply(case$D, `*`, s))
    expect_equal(scaled$v, fit$v, tolerance = 1e-12)
    expect_equal(scaled$values, fit$values, tolerance = 1e-12)
    expect_equal(scaled$sigma / s, fit$sigma, tolerance = 1e-12)
    expect_equal(scaled$u, fit$u, tolerance = 1e-10)
  }
})

test_that("columns scaled far apart give the basis of the unscaled problem", {
  case <- planted_kappa(1e2, seed = 3)
  fit <- hogsvd(case$D)
  C <- 2^c(-400, 0, 300, -20, 500, 10) # powers of two: the data stay exact
  scaled <- hogsvd(lapply(case$D, function(d) d %*% diag(C)))
  expect_equal(scaled$values, fit$values, tolerance = 1e-12)
  expect_equal(scaled$share, fit$share, tolerance = 1e-12)
  for (i in 1:3) {
    expect_lt(max(abs(reconstruct(scaled)[[i]] %*% diag(1 / C) - case$D[[i]])), 1e-12)
  }
})

test_that("the classic route agrees with the orthogonal one on well-conditioned inputs", {
  case <- planted_kappa(10, seed = 4)
  for (p in c(0, 0.5)) {
    a <- hogsvd(case$D, weight = p)
    b <- hogsvd(case$D, weight = p, method = "gram")
    expect_identical(b$method, "gram")
    expect_equal(b$v, a$v, tolerance = 1e-9)
    expect_equal(b$values, a$values, tolerance = 1e-9)
    expect_equal(b$sigma, a$sigma, tolerance = 1e-9)
    expect_equal(b$S, a$S, tolerance = 1e-9)
  }
  expect_equal(hogsvd(case$D)$S, calcNormS(case$D, 6), tolerance = 1e-10)
})

test_that("with two inputs the ratios sigma_1k / sigma_2k are LAPACK's generalized singular values", {
  skip_if_not_installed("geigen")
  # Condition numbers up to 1e8, from a mixing V or from columns on scales
  # far apart (variables in different units); mixing beyond 1e5 puts both
  # routes at the kappa * eps error of the data themselves.
  cases <- rbind(c(1e2, 1), c(1e5, 1), c(1e2, 1e8), c(1e4, 1e4))
  for (k in seq_len(nrow(cases))) {
    case <- planted_kappa(cases[k, 1], rows = c(15, 12), n = 5, seed = 6)
    C <- diag(10^seq(0, log10(cases[k, 2]), length.out = 5))
    D <- lapply(case$D, `%*%`, C)
    fit <- hogsvd(D)
    g <- geigen::gsvd(D[[1]], D[[2]])
    expect_equal(sort(unname(fit$sigma[1, ] / fit$sigma[2, ])), sort(g$alpha / g$beta),
                 tolerance = 1e-10, label = sprintf("kappa %g, column scales %g", cases[k, 1], cases[k, 2]))
  }
})

test_that("an input far smaller than the others is rebuilt with a weight and named without", {
  set.seed(7)
  m <- matrix(rnorm(40), 10)
  D <- list(big = m, tiny = m[1:8, ] * 1e-300)
  fit <- hogsvd(D, weight = 1e6)
  expect_true(all(fit$sigma["tiny", ] > 0))
  expect_lt(max(abs(reconstruct(fit)$tiny - D$tiny)), 1e-14 * max(abs(D$tiny)))
  expect_error(hogsvd(D), "element 2 \\(\"tiny\"\\) of `x` is too small next to the other inputs")
  expect_error(hogsvd(D, method = "gram"),
               "^`method = \"gram\"` failed: inv\\(\\): matrix seems singular\\. The Gram matrices")
})

test_that("the classic route names an S beyond double range; the orthogonal route solves it", {
  set.seed(1)
  D <- list(matrix(rnorm(108), 18) * 1e100, matrix(round(rnorm(42) * 3), 7),
            matrix(rnorm(42), 7) * 1e-20)
  expect_error(hogsvd(D, method = "gram", u = FALSE),
               "eigenvalues reach .*beyond the range of doubles", class = "tarnwick_gram_error")
  fit <- hogsvd(D)
  for (i in 1:3) {
    expect_lt(max(abs(reconstruct(fit)[[i]] - D[[i]])), 1e-13 * max(abs(D[[i]])))
  }
})

test_that("inputs of a basis of condition 1e8 are rebuilt to rounding, reduced or not", {
  for (rows in list(c(200, 300, 250), c(8, 10, 12))) { # reduced first / stacked as they are
    case <- planted_kappa(1e8, rows = rows)
    fit <- hogsvd(case$D)
    for (i in 1:3) {
      expect_lt(max(abs(reconstruct(fit)[[i]] - case$D[[i]])), 1e-14 * max(abs(case$D[[i]])))
    }
  }
})

test_that("an input whose columns lie on scales far from the others' keeps its own accuracy", {
  # The columns of input 2 spread from 1 to `scale`, the inputs stacked as
  # they are or reduced first: every input is rebuilt, by the fit and by
  # project(), to rounding of its own size, and every U_i has unit columns.
  # Columns of 1e-12 carry less than the rank tolerance of the stack, so that
  # case is weighted.
  cases <- expand.grid(scale = c(1e6, 1e-6, 1e12, 1e-12), rows = c("raw", "reduced"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    s <- cases$scale[k]
    case <- planted_kappa(1e2, rows = if (cases$rows[k] == "raw") c(8, 10, 12) else c(200, 300, 250))
    D <- case$D
    D[[2]] <- D[[2]] %*% diag(s^seq(0, 1, length.out = 6))
    fit <- hogsvd(D, weight = if (s < 1e-9) 1 else 0)
    rebuilt <- reconstruct(fit)
    for (i in 1:3) {
      label <- sprintf("input %d, columns of input 2 from 1 to %g, %s", i, s, cases$rows[k])
      size <- max(abs(D[[i]]))
      expect_lt(max(abs(rebuilt[[i]] - D[[i]])), 1e-13 * size, label = label)
      p <- project(fit, D[[i]])
      expect_lt(max(abs(p$u %*% (p$sigma * t(fit$v)) - D[[i]])), 1e-13 * size, label = label)
      expect_lt(max(abs(sqrt(colSums(fit$u[[i]]^2)) - 1)), 1e-13, label = label)
    }
  }
})

test_that("entries of S beyond the range of doubles are said so, and v, values and sigma are right", {
  # Nine inputs, one of them 1e-100 times the others and one with columns
  # from 1e-150 to 1e150, nearly unregularised: S = F'T F^-T spans more than
  # doubles hold. The decomposition itself rebuilds every input, to rounding
  # of the terms |U_i| Sigma_i |V|' it sums (V's columns lie along the large
  # columns, so the others' rebuilds cancel).
  set.seed(8)
  D <- lapply(1:9, function(i) matrix(rnorm(60), 12, 5))
  D[[2]] <- D[[2]] * 1e-100
  D[[5]] <- D[[5]] * rep(10^seq(-150, 150, length.out = 5), each = 12)
  expect_warning(fit <- hogsvd(D, weight = 1e-300), "entries of `S` exceed the largest double",
                 class = "tarnwick_range_warning")
  expect_false(anyNA(fit$S))
  rebuilt <- reconstruct(fit)
  for (i in 1:9) {
    d <- fit$u_defined[i, ] # the NA columns of U add nothing
    terms <- abs(fit$u[[i]][, d]) %*% (fit$sigma[i, d] * t(abs(fit$v[, d])))
    expect_lt(max(abs(rebuilt[[i]] - D[[i]])), 1e-13 * max(abs(D[[i]]), terms))
  }
  # Planted inputs with columns scaled by 2^-512 to 2^512 (exact), so that S
  # = C S_0 C^-1 overflows: v, values and sigma are those of the truth.
  case <- planted_kappa(1e2, seed = 9)
  truth <- planted_truth(case)
  C <- 2^c(-512, -300, 0, 100, 300, 512)
  expect_warning(scaled <- hogsvd(lapply(case$D, function(d) d %*% diag(C))),
                 class = "tarnwick_range_warning")
  v <- truth$v * C
  len <- sqrt(colSums((v / 2^512)^2)) * 2^512
  expect_lt(rel_err(scaled$values, truth$values), 1e-10)
  expect_lt(cos_err(scaled$v, v / rep(len, each = 6)), 1e-12)
  expect_lt(rel_err(scaled$sigma, truth$sigma * rep(len, each = 3)), 1e-10)
})

test_that("columns near either end of double range rebuild every input to rounding", {
  # One column of every input of subnormal size (the stacked factor's inverse
  # then leaves double range and the blocks are solved for) or near the
  # largest doubles (S beyond double range, which is said).
  case <- planted_kappa(1e2, seed = 3)
  for (C in list(2^c(0, 0, -1040, 0, 0, 0), 2^c(-20, 0, 1000, 0, 3, 0))) {
    D <- lapply(case$D, function(d) d %*% diag(C))
    fit <- withCallingHandlers(hogsvd(D),
                               tarnwick_range_warning = function(w) invokeRestart("muffleWarning"))
    rebuilt <- reconstruct(fit)
    for (i in 1:3) {
      expect_lt(max(abs(rebuilt[[i]] - D[[i]])), 1e-13 * max(abs(D[[i]])),
                label = sprintf("input %d, column scales 2^(%s)", i, toString(log2(C))))
    }
  }
})

test_that("directions only a square input reaches have zero sigma elsewhere, to rounding", {
  # A square input of condition kappa next to one or two wide inputs (fewer
  # rows together than columns), weight = 1: along the directions the wide
  # inputs do not reach their sigma is zero in exact arithmetic. T gives
  # those directions the eigenvalue of directions the square input hardly
  # reaches, so its eigenvectors alone leaned towards them (up to 1e-8 of
  # the largest sigma). Cases from helper-unreached.R, which
  # bench/accuracy-near-square.R sweeps.
  cases <- data.frame(seed = c(167, 73, 9, 139, 32, 3), wide = c(1, 1, 1, 1, 2, 2))
  for (j in seq_len(nrow(cases))) {
    case <- unreached_case(cases$seed[j], cases$wide[j])
    fit <- suppressMessages(hogsvd(case$D, weight = 1))
    s <- fit$sigma
    wide <- sqrt(colSums(s[-1L, , drop = FALSE]^2))
    unreached <- order(wide)[seq_len(case$n - sum(case$k))]
    label <- sprintf("seed %d, %d wide", cases$seed[j], cases$wide[j])
    expect_lt(max(wide[unreached]) / max(s), 1e-12, label = label)
    expect_true(all(fit$isolated[unreached] == "square"), label = label)
    # The wide inputs are rebuilt without those components.
    for (i in seq_along(case$k) + 1L) {
      expect_lt(max(abs(reconstruct(fit, -unreached)[[i]] - case$D[[i]])), 1e-12 * max(abs(case$D[[i]])),
                label = label)
    }
  }
})

test_that("beside an input without rows, the other input owns every direction", {
  # Nothing is stacked apart from its own blocks, so every direction is
  # unreached by the others.
  set.seed(11)
  for (n in c(1L, 3L)) {
    a <- matrix(rnorm(4 * n), 4)
    fit <- hogsvd(list(a = a, b = matrix(0, 0, n)), weight = 1)
    expect_equal(unname(fit$sigma["b", ]), numeric(n))
    expect_true(all(fit$isolated == "a"))
    expect_equal(reconstruct(fit)$a, a, tolerance = 1e-12)
  }
})

test_that("the classic route's isolated values, tilted past lambda_max, are grouped as the inputs own them", {
  set.seed(3)
  x <- list(a = matrix(rnorm(480), 120) * 1e-3, b = matrix(rnorm(8), 2) * 1e3)
  expect_warning(fit <- hogsvd(x, weight = 1, method = "gram"), "outside \\[1,")
  expect_identical(c(table(fit$isolated)), c(a = 2L, b = 2L))
  expect_identical(c(table(hogsvd(x, weight = 1)$isolated)), c(a = 2L, b = 2L))
})
