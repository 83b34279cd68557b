# U_i Sigma_i V' over the defined columns of U_i (the others are NA: the
# input carries nothing of them).
rebuilt <- function(fit, i) {
  d <- fit$u_defined[i, ]
  fit$u[[i]][, d, drop = FALSE] %*% (fit$sigma[i, d] * t(fit$v[, d, drop = FALSE]))
}

# Near-isolated directions: full rank, as the classic form needs.
eps <- 1e-5
G_mixed <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), c(1 - 2 * eps, eps, eps),
                 c(eps, 1 - 2 * eps, eps), c(0.5, 0.3, 0.2), c(0.2, 0.2, 0.6))
rownames(G_mixed) <- c("a", "b", "c")

test_that("inputs are rebuilt from U_i Sigma_i V' and the parts have their shape", {
  set.seed(11)
  D <- list(matrix(rnorm(50), 10), matrix(rnorm(75), 15), matrix(rnorm(35), 7))
  fit <- hogsvd(D)
  expect_s3_class(fit, "hogsvd")
  expect_identical(rownames(fit$sigma), c("D1", "D2", "D3"))
  expect_identical(names(fit$u), c("D1", "D2", "D3"))
  expect_equal(colSums(fit$v^2), rep(1, 5), ignore_attr = TRUE)
  for (i in 1:3) {
    expect_lt(max(abs(rebuilt(fit, i) - D[[i]])), 1e-10 * max(abs(D[[i]])))
    expect_equal(colSums(fit$u[[i]]^2), rep(1, 5), ignore_attr = TRUE)
  }
  expect_equal(fit$S, calcNormS(D, 5))
  expect_true(all(fit$values >= 1 - fit$tol))
  expect_equal(colSums(fit$share), rep(1, 5), ignore_attr = TRUE)
  expect_false(is.unsorted(rev(fit$values)))
})

test_that("planted common and isolated directions are found with their eigenvalues", {
  D <- planted(G_mixed, c(10, 8, 12))
  fit <- hogsvd(D, tol = 1e-4)
  # Expected order: the two isolated (tied), then the mixtures, then common.
  expected <- apply(G_mixed, 2, lambda_of)
  expect_equal(unname(fit$values), sort(expected, decreasing = TRUE), tolerance = 1e-8)
  expect_equal(unname(fit$common), c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE))
  expect_equal(sort(unname(fit$isolated[1:2])), c("a", "b"))
  expect_true(all(is.na(fit$isolated[3:6])))
  expect_equal(unname(fit$values[fit$common]), c(1, 1), tolerance = 1e-10)
  expect_equal(unname(fit$share[, fit$common]), matrix(1 / 3, 3, 2), tolerance = 1e-8)
  # A mixed direction: shares are the planted ones.
  expect_equal(fit$share[, 3], G_mixed[, 6], tolerance = 1e-8)
})

test_that("with two inputs lambda_k = (t + 1/t) / 2, t = (sigma_1k / sigma_2k)^2", {
  set.seed(12)
  fit <- hogsvd(list(matrix(rnorm(36), 9), matrix(rnorm(48), 12)))
  t <- (fit$sigma[1, ] / fit$sigma[2, ])^2
  expect_equal(fit$values, (t + 1 / t) / 2, tolerance = 1e-10)
})

test_that("the basis, order and signs do not depend on runs or on the input order", {
  G <- cbind(G_mixed, c(1 / 3, 1 / 3, 1 / 3), c(0.1, 0.7, 0.2))
  D <- planted(G, c(12, 9, 14), seed = 5)
  fit <- hogsvd(D, tol = 1e-4)
  expect_equal(hogsvd(D, tol = 1e-4), fit)
  for (p in list(c(3, 1, 2), c(2, 3, 1), c(3, 2, 1))) {
    other <- hogsvd(D[p], tol = 1e-4)
    expect_equal(other$v, fit$v, tolerance = 1e-8)
    expect_equal(other$values, fit$values, tolerance = 1e-8)
    expect_equal(other$sigma[rownames(fit$sigma), ], fit$sigma, tolerance = 1e-8)
    expect_identical(other$common, fit$common)
    expect_identical(other$isolated, fit$isolated)
  }
  top <- apply(abs(fit$v), 2, which.max)
  expect_true(all(fit$v[cbind(top, seq_along(top))] > 0))
})

test_that("rank-deficient inputs need a weight and then reach the eigenvalue bound", {
  G <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), c(1, 0, 0), c(1, 0, 0), c(0, 1, 0),
             c(0, 0, 1), c(0.5, 0.5, 0))
  rownames(G) <- c("a", "b", "c")
  D <- planted(G, c(10, 8, 12), seed = 3)
  expect_error(hogsvd(D), "element 1 \\(\"a\"\\) of `x` has rank 5 but 7 columns.*positive `weight`")
  for (w in c(0.1, 1, 10)) {
    fit <- hogsvd(D, weight = w)
    bound <- (w / (1 + w) + (1 + w) / w + 3 - 2) / 3
    expect_equal(fit$lambda_max, bound)
    expect_equal(unname(fit$values), sort(apply(G, 2, lambda_of, p = w), decreasing = TRUE),
                 tolerance = 1e-8)
    expect_equal(unname(fit$values[1:4]), rep(bound, 4), tolerance = 1e-8)
    expect_equal(sort(unname(fit$isolated[1:4])), c("a", "a", "b", "c"))
    expect_equal(sum(fit$common), 2)
    # Sigma and U belong to the original inputs.
    for (i in 1:3) expect_lt(max(abs(rebuilt(fit, i) - D[[i]])), 1e-10)
  }
})

test_that("eigenvalues of regularised random inputs stay within [1, lambda_max]", {
  set.seed(13)
  for (N in 2:4) {
    D <- lapply(seq_len(N), function(i) matrix(rnorm(3 * 6), 3))
    fit <- hogsvd(D, weight = 0.5)
    expect_true(all(fit$values >= 1 - 1e-8))
    expect_true(all(fit$values <= fit$lambda_max * (1 + 1e-8)))
  }
})

test_that("bad arguments are refused with messages that name the problem", {
  m <- matrix(rnorm(12), 4)
  cases <- list(
    list(list(m), "at least two matrices; it has 1"),
    list(m, "`x` must be a list of numeric matrices, not a double matrix"),
    list(list(a = m, b = as.data.frame(m)), "element 2 \\(\"b\"\\) of `x` must be a numeric matrix, not an object of class \"data.frame\""),
    list(list(m, letters[1:4]), "element 2 of `x` must be a numeric matrix"),
    list(list(m, m[, 1:2]), "element 2 of `x` has 2 columns, but element 1 has 3"),
    list(list(m, replace(m, 2, NA)), "element 2 of `x` has missing or infinite"),
    list(list(x = m, y = replace(m, 5, Inf)), "element 2 \\(\"y\"\\) of `x` has missing or infinite"),
    list(list(a = m, a = m), "distinct names; \"a\" is repeated"),
    list(list(m, m[1:2, ]), "element 2 of `x` has rank 2 but 3 columns")
  )
  for (case in cases) expect_error(hogsvd(case[[1]]), case[[2]])
  expect_error(hogsvd(list(m[1:2, ], m[1:2, ]), weight = 1),
               "stacked by rows have rank 2 but 3 columns")
  scalars <- list(list(tol = -1), list(tol = 0.5), list(tol = c(0.1, 0.2)),
                  list(tol = NA_real_), list(weight = -0.1), list(weight = Inf),
                  list(weight = "1"))
  for (args in scalars) {
    expect_error(do.call(hogsvd, c(list(list(m, m)), args)),
                 sprintf("`%s` must be a single finite number", names(args)))
  }
})

test_that("noise does not mix the isolated components of different inputs", {
  G <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), c(1, 0, 0), c(1, 0, 0), c(0, 1, 0),
             c(0, 0, 1), c(0.6, 0.3, 0.1))
  rownames(G) <- c("a", "b", "c")
  D <- planted(G, c(9, 8, 10), seed = 8)
  set.seed(9)
  D <- lapply(D, function(m) m + matrix(rnorm(length(m), sd = 1e-4), nrow(m)))
  fit <- hogsvd(D, weight = 1, tol = 1e-3)
  expect_equal(sort(unname(fit$isolated[1:4])), c("a", "a", "b", "c"))
  expect_equal(unname(fit$common), rep(c(FALSE, TRUE), c(5, 2)))
  other <- hogsvd(D[c(2, 3, 1)], weight = 1, tol = 1e-3)
  expect_equal(other$v, fit$v, tolerance = 1e-8)
  expect_identical(other$isolated, fit$isolated)
})

test_that("a small weight with a loose tol groups only what is isolated", {
  # Two Gaussian inputs: nothing is isolated, yet for weight 0.001 the bound
  # of the isolated space reaches below every eigenvalue that is not common.
  set.seed(21)
  D <- list(matrix(rnorm(15 * 7), 15), matrix(rnorm(14 * 7), 14))
  S <- plain_s(D, 0.001)
  truth <- sort(Re(eigen(S, only.values = TRUE)$values), decreasing = TRUE)
  for (method in c("orthogonal", "gram")) for (tol in c(0.1, 1e-3)) {
    fit <- hogsvd(D, tol = tol, weight = 0.001, method = method, u = FALSE)
    own <- !fit$common
    expect_equal(sum(own), sum(abs(truth - 1) > tol))
    expect_equal(unname(fit$values[own]), truth[abs(truth - 1) > tol], tolerance = 1e-8)
    expect_false(is.unsorted(rev(fit$values)[rev(own)]))
    expect_true(all(fit$values[own] > max(fit$values[fit$common])))
    v <- fit$v[, own, drop = FALSE]
    miss <- S %*% v - v %*% diag(fit$values[own], ncol(v))
    expect_lt(max(abs(miss)), 1e-8 * max(fit$values))
    # The common space, taken as one, is invariant under S.
    vc <- fit$v[, fit$common, drop = FALSE]
    if (ncol(vc)) expect_lt(max(abs(qr.resid(qr(vc), S %*% vc))), 1e-8 * max(fit$values))
  }
})

test_that("isolated groups split by input and keep each eigenvalue", {
  # Weight 0.001: a and b each own a component of lambda_max; (0.95, 0.05, 0)
  # and (0.5, 0.5, 0) lie close together far below, one owned at tol 0.1, one
  # not. Weight 1: a owns two components of different values close enough to
  # be taken together.
  G1 <- cbind(c(1, 0, 0), c(0, 1, 0), c(0.5, 0.5, 0), c(0.95, 0.05, 0), rep(1 / 3, 3),
              c(0.2, 0.3, 0.5))
  G2 <- cbind(c(1, 0), c(0, 1), c(0.96, 0.04), c(0.5, 0.5))
  cases <- list(list(G = G1, weight = 0.001, tol = 0.1, isolated = c("a", "b", "a", NA, NA, NA)),
                list(G = G1, weight = 0.001, tol = 1e-3, isolated = c("a", "b", NA, NA, NA, NA)),
                list(G = G2, weight = 1, tol = 0.1, isolated = c("a", "b", "a", NA)))
  for (case in cases) {
    G <- case$G
    rownames(G) <- c("a", "b", "c")[seq_len(nrow(G))]
    D <- planted(G, 7 + seq_len(nrow(G)), seed = 4)
    S <- plain_s(D, case$weight)
    truth <- sort(apply(G, 2, lambda_of, p = case$weight), decreasing = TRUE)
    expect_equal(sort(Re(eigen(S, only.values = TRUE)$values), decreasing = TRUE), truth)
    # The tied lambda_max of a and b comes first, in either order.
    expected <- case$isolated
    for (method in c("orthogonal", "gram")) {
      fit <- suppressMessages(hogsvd(D, tol = case$tol, weight = case$weight, method = method))
      expect_equal(unname(fit$values), truth, tolerance = 1e-8)
      expect_equal(sort(unname(fit$isolated[1:2])), expected[1:2])
      expect_identical(unname(fit$isolated[-(1:2)]), expected[-(1:2)])
      expect_equal(unname(apply(fit$share[, 1:2], 2, max)), c(1, 1), tolerance = 1e-8)
      miss <- S %*% fit$v - fit$v %*% diag(fit$values)
      expect_lt(max(abs(miss)), 1e-8 * max(fit$values))
      for (i in seq_along(D)) expect_lt(max(abs(rebuilt(fit, i) - D[[i]])), 1e-10)
    }
  }
})

test_that("U columns of a component an input carries nothing of are NA, for every consumer", {
  # b (stacked as it is) and c (reduced) carry nothing of the direction a
  # owns alone: their sigma there is rounding, their U column would be noise.
  G <- cbind(c(1 / 3, 1 / 3, 1 / 3), c(0.2, 0.5, 0.3), c(0.5, 0.2, 0.3), c(1, 0, 0))
  rownames(G) <- c("a", "b", "c")
  D <- planted(G, c(40, 6, 50), seed = 31)
  fit <- hogsvd(D, weight = 1)
  k <- which(fit$isolated == "a")
  expect_length(k, 1L)
  expected <- matrix(TRUE, 3, 4, dimnames = dimnames(fit$sigma))
  expected[c("b", "c"), k] <- FALSE
  expect_identical(fit$u_defined, expected)
  expect_identical(hogsvd(D, weight = 1, u = FALSE)$u_defined, expected)
  expect_output(print(fit), sprintf("carries nothing of \\(its U column NA\\): b: %d; c: %d", k, k))
  fits <- list(memory = fit)
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    dir <- tempfile("u-na-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    disk <- lapply(D, HDF5Array::writeHDF5Array)
    fits$disk <- hogsvd(disk, weight = 1, block_rows = 16, u_dir = dir)
    expect_s4_class(fits$disk$u$c, "DelayedMatrix")
  }
  for (kind in names(fits)) {
    f <- fits[[kind]]
    rebuilt <- reconstruct(f)
    for (i in names(D)) {
      label <- sprintf("%s, input %s", kind, i)
      u <- as.matrix(f$u[[i]])
      defined <- expected[i, ]
      # Whole NA columns where undefined; unit length where defined.
      expect_true(all(is.na(u[, !defined])), label = label)
      expect_false(anyNA(u[, defined]), label = label)
      expect_equal(colSums(u[, defined, drop = FALSE]^2), rep(1, sum(defined)), tolerance = 1e-12,
                   ignore_attr = TRUE, label = label)
      # project() gives the same U, NA columns included, for the same rows.
      p <- project(f, if (kind == "disk") disk[[i]] else D[[i]], u_dir = if (kind == "disk") dir)
      expect_identical(p$u_defined, defined, label = label)
      expect_equal(as.matrix(p$u), u, tolerance = 1e-10, ignore_attr = TRUE, label = label)
      if (!all(defined)) expect_output(print(p), sprintf("carries nothing of \\(its U column NA\\): %d", k))
      # An NA column adds nothing: the inputs are rebuilt, and from the
      # component alone an input that lacks it is zero.
      expect_lt(max(abs(rebuilt[[i]] - D[[i]])), 1e-12 * max(abs(D[[i]])), label = label)
    }
    expect_identical(reconstruct(f, which = k, inputs = "b")$b, matrix(0, 6, 4))
  }
  skip_if_not_installed("SummarizedExperiment")
  se <- lapply(D, function(m) SummarizedExperiment::SummarizedExperiment(assays = list(x = m)))
  stored <- SummarizedExperiment::rowData(add_to_rowdata(hogsvd(se, weight = 1), se)$c)$hogsvd_u
  expect_true(all(is.na(stored[, k])))
  expect_false(anyNA(stored[, -k]))
})

test_that("a U column is undefined below the rank tolerance of the rounding its input's rows carry", {
  # The scale is the fit's largest sigma (2), or 2^10 times the input's own
  # largest where that is smaller: b is within 2^10 of a, c far below it.
  sigma <- rbind(a = c(2, 1, 2e-12, 3e-12), b = c(1e-3, 5e-4, 1e-13, 5e-12),
                 c = c(1e-8, 5e-9, 1e-18, 1e-16))
  expected <- rbind(a = c(TRUE, TRUE, FALSE, TRUE), b = c(TRUE, TRUE, FALSE, TRUE),
                    c = c(TRUE, TRUE, FALSE, TRUE))
  expect_identical(tarnwick:::u_defined_of(sigma), expected)
  # One data set, as project() has it, against the fit's largest sigma.
  for (i in rownames(sigma)) {
    expect_identical(tarnwick:::u_defined_of(sigma[i, ], top = 2), expected[i, ], label = i)
  }
  expect_identical(tarnwick:::u_defined_of(rbind(a = c(1, 1), zero = c(0, 0))),
                   rbind(a = c(TRUE, TRUE), zero = c(FALSE, FALSE)))
})
