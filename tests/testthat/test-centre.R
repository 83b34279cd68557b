# Centred rows: hogsvd(center = TRUE) works in the complement of the ones
# vector, project() centres new data alike, assess() assesses the fit so
# made, and uncentred fits whose row means dominate say so.

# An orthonormal basis of the ones vector's complement by an independent
# route (Householder QR), not the package's Helmert basis.
complement_basis <- function(n) qr.Q(qr(cbind(1, diag(n))))[, -1L]

# Inputs whose rows sit at levels far from zero, each row its own.
levelled_inputs <- function(rows, n, level = 5) {
  lapply(rows, function(m) matrix(rnorm(m * n), m, n) + rnorm(m, level))
}

test_that("a centred fit is the decomposition of the centred inputs in the ones vector's complement", {
  set.seed(21)
  n <- 6L
  cases <- list(
    plain = list(rows = c(40, 9, 25), args = list()),
    reduced_blocks = list(rows = c(300, 60, 14), args = list(block_rows = 20)),
    weight = list(rows = c(30, 3, 20), args = list(weight = 0.5)),
    frobenius = list(rows = c(80, 12, 30), args = list(scale = "frobenius")),
    gram = list(rows = c(40, 9, 25), args = list(method = "gram"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    D <- setNames(levelled_inputs(case$rows, n), c("a", "b", "c"))
    fit <- do.call(hogsvd, c(list(D, center = TRUE), case$args))
    J <- diag(n) - 1 / n
    Q <- complement_basis(n)
    # The centred inputs in the complement, scaled as the fit scaled them.
    scale <- if (identical(case$args$scale, "frobenius")) {
      vapply(D, function(d) norm(d %*% J, "F"), 0)
    } else rep(1, 3)
    X <- Map(function(d, s) d %*% Q / s, D, scale)
    S <- plain_s(X, if (is.null(case$args$weight)) 0 else case$args$weight)
    info <- paste("case", name)
    expect_identical(dim(fit$v), c(n, n - 1L), info = info)
    expect_length(fit$values, n - 1L)
    expect_equal(unname(fit$values), sort(Re(eigen(S)$values), decreasing = TRUE),
                 tolerance = 1e-9, info = info)
    # v spans the complement, each column an eigenvector of S mapped back.
    expect_equal(colSums(fit$v), rep(0, n - 1), tolerance = 1e-12, ignore_attr = TRUE, info = info)
    # Signed as the columns reported: the entry of largest magnitude positive.
    expect_true(all(apply(fit$v, 2L, function(x) x[which.max(abs(x))] > 0)), info = info)
    Sn <- Q %*% S %*% t(Q)
    expect_equal(Sn %*% fit$v, fit$v %*% diag(fit$values), tolerance = 1e-8, ignore_attr = TRUE,
                 info = info)
    expect_equal(fit$S %*% fit$v, fit$v %*% diag(fit$values), tolerance = 1e-8, ignore_attr = TRUE,
                 info = info)
    expect_equal(max(abs(fit$S %*% rep(1, n))), 0, tolerance = 1e-10, info = info)
    # The inputs rebuilt are the centred ones, and sigma is their size along v.
    rebuilt <- reconstruct(fit)
    for (i in 1:3) {
      expect_equal(rebuilt[[i]], D[[i]] %*% J / scale[i], ignore_attr = TRUE, info = info)
      # X = B V' with V of full column rank: B = X V (V'V)^-1.
      B <- (D[[i]] %*% J / scale[i]) %*% fit$v %*% solve(crossprod(fit$v))
      expect_equal(fit$sigma[i, ], sqrt(colSums(B^2)), tolerance = 1e-8, ignore_attr = TRUE, info = info)
    }
  }
})

test_that("centring sets aside each row's level: shifted rows give the same fit and projection", {
  set.seed(22)
  n <- 5
  D <- setNames(levelled_inputs(c(50, 12), n, level = 0), c("a", "b"))
  shifted <- lapply(D, function(d) d + rnorm(nrow(d), sd = 100))
  fit <- hogsvd(D, center = TRUE, scale = "rows")
  moved <- hogsvd(shifted, center = TRUE, scale = "rows")
  expect_equal(moved$values, fit$values, tolerance = 1e-8)
  expect_equal(moved$sigma, fit$sigma, tolerance = 1e-8)
  expect_equal(moved$v, fit$v, tolerance = 1e-8)
  p <- project(fit, shifted$a)
  expect_equal(p$sigma, fit$sigma["a", ], tolerance = 1e-8)
  expect_equal(p$u, fit$u$a, tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("project() of a centred fit gives the fit's U and sigma for its inputs", {
  set.seed(23)
  n <- 6
  # Input a is reduced (more than 2n rows), b stacked as it is; columns
  # named and given to project() in another order.
  D <- setNames(levelled_inputs(c(200, 10), n), c("a", "b"))
  D <- lapply(D, function(d) {
    colnames(d) <- paste0("s", 1:n)
    d
  })
  fit <- hogsvd(D, center = TRUE, scale = "frobenius")
  for (i in c("a", "b")) {
    p <- project(fit, D[[i]][, n:1])
    expect_equal(p$sigma, fit$sigma[i, ], tolerance = 1e-10, info = i)
    expect_equal(p$u, fit$u[[i]], tolerance = 1e-8, ignore_attr = TRUE, info = i)
  }
  expect_identical(rownames(fit$v), paste0("s", 1:n))
})

test_that("centred inputs on disk, on socket workers and with missing rows match in-memory ones", {
  set.seed(24)
  n <- 5
  D <- setNames(levelled_inputs(c(120, 9), n), c("a", "b"))
  ref <- hogsvd(D, center = TRUE)
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    disk <- D
    disk$a <- HDF5Array::writeHDF5Array(D$a, tempfile(fileext = ".h5"), name = "a")
    fit <- hogsvd(disk, center = TRUE, block_rows = 25)
    expect_s4_class(fit$u$a, "DelayedMatrix")
    expect_equal(fit$values, ref$values, tolerance = 1e-10)
    expect_equal(as.matrix(fit$u$a), ref$u$a, tolerance = 1e-8, ignore_attr = TRUE)
    expect_s4_class(project(fit, disk$a)$u, "DelayedMatrix")
  }
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    fit <- hogsvd(D, center = TRUE, block_rows = 20, BPPARAM = BiocParallel::SnowParam(2))
    expect_equal(fit$values, ref$values, tolerance = 1e-10)
    expect_equal(fit$u$a, ref$u$a, tolerance = 1e-8)
  }
  # Experiments of a MultiAssayExperiment: column views read centred.
  if (requireNamespace("MultiAssayExperiment", quietly = TRUE)) {
    named <- lapply(D, function(d) {
      colnames(d) <- paste0("p", seq_len(n))
      d
    })
    named$b <- cbind(named$b[, n:1], extra = rnorm(nrow(D$b)))
    mae <- suppressMessages(MultiAssayExperiment::MultiAssayExperiment(named))
    fit <- suppressMessages(hogsvd(mae, center = TRUE))
    expect_equal(fit$values, ref$values, tolerance = 1e-10)
    expect_equal(fit$u$b, ref$u$b, tolerance = 1e-8, ignore_attr = TRUE)
  }
  # A row with a missing value is left out; one with an infinite value is
  # still refused, not taken for missing.
  holes <- D
  holes$a[3, 2] <- NA
  fit <- hogsvd(holes, center = TRUE, na = "omit")
  expect_equal(fit$values, hogsvd(list(a = D$a[-3, ], b = D$b), center = TRUE)$values, tolerance = 1e-10)
  expect_true(all(is.na(fit$u$a[3, ])))
  holes$a[5, 5] <- Inf
  expect_s3_class(error_of(hogsvd(holes, center = TRUE, na = "omit")), "tarnwick_error")
  expect_match(conditionMessage(error_of(hogsvd(holes, center = TRUE, na = "omit"))), "nfinite")
})

test_that("heavy row means are reported once per call, and not when centred or small", {
  set.seed(25)
  n <- 5
  # Input a is stacked as it is, b reduced to a factor; c's row means carry
  # about 1 / n of its sum of squares.
  heavy <- list(a = levelled_inputs(8, n)[[1L]], b = levelled_inputs(30, n, level = 2)[[1L]],
                c = matrix(rnorm(20 * n), 20, n))
  one <- heavy
  one$b <- one$b - rowMeans(one$b) + rnorm(30, sd = 0.1)
  expect_snapshot({
    fit <- hogsvd(one, u = FALSE)
    fit <- hogsvd(heavy, u = FALSE)
  })
  # The shares quoted are |D 1|^2 / (n |D|_F^2) of the data as given.
  quoted <- vapply(heavy[c("a", "b")], function(d) sum(rowSums(d)^2) / (n * sum(d^2)), 0)
  expect_message(hogsvd(heavy), paste(sprintf("%.0f%%", 100 * quoted), collapse = " and "), fixed = TRUE)
  expect_no_message(hogsvd(heavy, center = TRUE))
  expect_no_message(hogsvd(list(c = heavy$c, d = matrix(rnorm(15 * n), 15, n))))
  # With one column a row is its mean: nothing to say.
  expect_no_message(hogsvd(list(heavy$a[, 1L, drop = FALSE], heavy$b[, 1L, drop = FALSE])))
})

test_that("centring is a flag and needs two columns", {
  set.seed(26)
  D <- list(a = matrix(rnorm(40), 10, 4), b = matrix(rnorm(32), 8, 4))
  fit <- hogsvd(D, center = TRUE)
  expect_snapshot({
    print(fit)
    summary(fit)
  })
  expect_snapshot(error = TRUE, {
    hogsvd(D, center = NA)
    hogsvd(list(a = matrix(1:3), b = matrix(4:6)), center = TRUE)
  })
})

# Planted shares in the ones vector's complement (component 1 a's, 2 mostly
# b's and c's), carried to n = 5 columns with each row at its own level.
centred_planted <- function(seed = 31) {
  G <- rbind(a = c(0.90, 0.50, 0.34, 0.20), b = c(0.05, 0.30, 0.33, 0.40), c = c(0.05, 0.20, 0.33, 0.40))
  set.seed(seed)
  lapply(planted(G, c(300, 200, 150), seed = seed), function(d) {
    d %*% t(complement_basis(5)) + rnorm(nrow(d), 5)
  })
}

# What an assessment says, without v (which depends on the basis): the
# table and the shares with their intervals.
assessed <- function(a) {
  a[c("table", "share", "share_lower", "share_upper", "share_lower_adj", "share_upper_adj")]
}

# The part that holds for any basis of the complement: the noise reference
# permutes the samples, which the columns of a basis are not; the Gaussian
# replicates (in the lambda intervals) are drawn in the fit's coordinates,
# which turn with the basis (the same law, other draws), and so whether a
# lambda interval reaches 1, which widens the shares' intervals to 1/N, may
# differ: where it does, those components' share intervals are left out
# (`reach`).
in_any_basis <- function(a, reach) {
  out <- assessed(a)
  out$table <- out$table[setdiff(names(out$table), c("class", "signal_in", "specific_to", "lambda_lower", "lambda_upper"))]
  for (m in c("share_lower", "share_upper", "share_lower_adj", "share_upper_adj")) out[[m]] <- out[[m]][, !reach]
  out
}

test_that("assess() of a centred fit is that of the inputs projected onto the ones vector's complement", {
  x <- centred_planted()
  # Another basis than the fit's: eigenvalues, shares, angles, and so the
  # whole assessment, do not depend on which.
  xq <- lapply(x, function(d) d %*% complement_basis(5))
  cases <- list(plain = list(), scaled = list(scale = "frobenius", method = "gram", weight = 0.1))
  for (name in names(cases)) {
    args <- cases[[name]]
    got <- assess(do.call(hogsvd, c(list(x, center = TRUE), args)), x, B = 40, null = 40, seed = 7)
    want <- assess(do.call(hogsvd, c(list(xq), args)), xq, B = 40, null = 40, seed = 7)
    reach <- (got$table$lambda_lower <= 1) != (want$table$lambda_lower <= 1)
    expect_lt(sum(reach), 2)
    expect_equal(in_any_basis(got, reach), in_any_basis(want, reach), tolerance = 1e-8, info = name)
    kept <- c("values", "share", "explained", "null_values")
    expect_equal(got$replicates[kept], want$replicates[kept], tolerance = 1e-8, info = name)
  }
  # The planted case shows: component 1 is a's, beyond the null.
  expect_identical(got$table$specific_to[1], "a")
})

test_that("a centred fit is assessed on its inputs up to the rows' levels, on disk and workers, and on no other", {
  x <- centred_planted()
  fit <- hogsvd(x, center = TRUE)
  ref <- assess(fit, x, B = 20, null = 20, seed = 3)
  shifted <- lapply(x, function(d) d + rnorm(nrow(d), sd = 10))
  expect_equal(assessed(assess(fit, shifted, B = 20, null = 20, seed = 3)), assessed(ref), tolerance = 1e-8)
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    disk <- x
    disk$b <- HDF5Array::writeHDF5Array(x$b, tempfile(fileext = ".h5"), name = "b")
    on_disk <- assess(hogsvd(disk, center = TRUE, block_rows = 30), disk, B = 20, null = 20, seed = 3)
    expect_equal(assessed(on_disk), assessed(ref), tolerance = 1e-8)
  }
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    workers <- assess(fit, x, B = 20, null = 20, seed = 3, BPPARAM = BiocParallel::SnowParam(2))
    expect_equal(assessed(workers), assessed(ref), tolerance = 1e-10)
  }
  other <- x
  other$b[3, 2] <- other$b[3, 2] + 0.5
  cases <- list(
    list(lapply(x, function(d) d %*% complement_basis(5)),
         "its inputs have 4 columns; the fitted ones had 5"),
    list(other, "the values of element 2 \\(\"b\"\\) of `x` differ"),
    list(x[c(2, 1, 3)], "it has the inputs of the fitted data in another order"))
  for (cs in cases) {
    e <- error_of(assess(fit, cs[[1]], B = 20, null = 20, seed = 1))
    expect_s3_class(e, "tarnwick_argument_error")
    expect_match(conditionMessage(e), "^`x` must be the data `object` was fitted to, but ")
    expect_match(conditionMessage(e), cs[[2]])
  }
})
