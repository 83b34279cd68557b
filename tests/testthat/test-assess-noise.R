# assess(): the noise reference (rows permuted across the columns), the
# fraction of each input's sum of squares, the presence test and the classes.

# D_i = Z_i Sigma_i V', V orthogonal: component 1 common, 2 carried by a and
# b, 3 by c; 4-6 weak and mixed (below the permuted data's spectrum).
planted_noise_case <- function(seed = 2, m = 300) {
  set.seed(seed)
  n <- 6
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  sigma <- rbind(a = c(3, 3, 0.2, 0.5, 0.4, 0.3), b = c(3, 3, 0.2, 0.3, 0.5, 0.4),
                 c = c(3, 0.2, 3, 0.4, 0.3, 0.5))
  D <- lapply(1:3, function(i) matrix(rnorm(m * n), m) %*% diag(sigma[i, ]) %*% t(V))
  names(D) <- rownames(sigma)
  list(D = D, V = V)
}

# sigma_ik^2 / ||D_i||^2 with v_k of unit length, straight from the data:
# column k of D_i V^-T is u_ik sigma_ik.
explained_directly <- function(D, v) {
  v <- v / rep(sqrt(colSums(v^2)), each = nrow(v))
  t(vapply(D, function(d) colSums((d %*% solve(t(v)))^2) / sum(d^2), numeric(ncol(v))))
}

noise_case <- planted_noise_case()
noise_fit <- hogsvd(noise_case$D, scale = "rows")
noise_res <- assess(noise_fit, noise_case$D, B = 40, null = 40, noise = 60, seed = 1)

test_that("planted common, specific and weak components are classified as planted", {
  at <- apply(abs(crossprod(noise_case$V, noise_fit$v)), 1, which.max)
  tab <- noise_res$table
  expect_equal(tab$class[at], c("common", "specific", "specific", "noise", "noise", "noise"))
  expect_equal(tab$specific_to[at], c("", "a+b", "c", "", "", ""))
  expect_equal(tab$signal_in[at], c("a+b+c", "a+b", "c", "", "", ""))
  expect_equal(noise_res$present[, at[1:3]], cbind(c(a = TRUE, b = TRUE, c = TRUE), c(TRUE, TRUE, FALSE),
                                                   c(FALSE, FALSE, TRUE)), ignore_attr = TRUE)
  expect_snapshot(print(noise_res))
  # One row per component and input, with the component's fraction and test there.
  df <- as.data.frame(noise_res)
  expect_identical(df$explained, c(noise_res$explained))
  expect_identical(df$present, c(noise_res$present))
  expect_identical(df$noise_p_adjusted, c(noise_res$noise_p_adjusted))
  expect_true(all(df$explained_lower <= df$explained & df$explained <= df$explained_upper))
})

test_that("pure noise is classed noise", {
  set.seed(4)
  x <- lapply(c(a = 300, b = 250, c = 200), function(r) matrix(rnorm(r * 6), r))
  a <- assess(hogsvd(x, scale = "rows"), x, B = 30, null = 30, noise = 60, seed = 3)
  expect_identical(a$table$class, rep("noise", 6))
  expect_false(any(a$present))
  expect_match(capture.output(print(a))[1], "^6 components: 0 common, 0 specific, 6 noise, 0 undetermined; 0 carry signal\\.$")
})

test_that("the fractions of each input's sum of squares are those of the data", {
  set.seed(6)
  n <- 4
  V <- matrix(rnorm(n * n), n) # not orthogonal: an input's fractions need not sum to 1
  x <- list(a = matrix(rnorm(200 * n), 200) %*% diag(c(3, 1, 1, 0.5)) %*% t(V),
            b = 5 * matrix(rnorm(150 * n), 150) %*% t(V))
  for (rule in c("none", "rows", "frobenius")) {
    fit <- hogsvd(x, scale = rule)
    a <- assess(fit, x, B = 20, null = 20, noise = 40, seed = 1)
    expect_equal(a$explained, explained_directly(x, fit$v), tolerance = 1e-10, ignore_attr = TRUE)
  }
  # A replicate's stacked factor is R_A F: the Gram matrices of other data
  # (rows reweighted, as a bootstrap does) in the fit's coordinates give the
  # fractions of a fit of those data.
  w <- lapply(x, function(d) rexp(nrow(d)))
  y <- Map(function(d, w) d * sqrt(w), x, w)
  fit <- hogsvd(x)
  f <- fit$projection$factor
  G <- lapply(y, function(d) crossprod(tarnwick:::factor_solve_rows(f, d)))
  FFt <- tcrossprod(tarnwick:::factor_times(f, diag(n)))
  rep <- tarnwick:::replicate_components(G, 0, FFt)
  refit <- hogsvd(y)
  v_rep <- tarnwick:::factor_t_times(f, rep$U)
  to <- apply(abs(crossprod(refit$v / rep(sqrt(colSums(refit$v^2)), each = n),
                            v_rep / rep(sqrt(colSums(v_rep^2)), each = n))), 1, which.max)
  expect_equal(rep$explained[, to], explained_directly(y, refit$v), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("the presence test ranks each input's fractions against the noise's of the same rank", {
  # Input 1: rank 1 (component 2) beyond all 39 noise replicates, rank 2
  # (component 1) beyond all but one, rank 3 beyond none; input 2: rank 1
  # beaten by one replicate, so the step-down holds the ranks after it,
  # beyond all, at its p-value.
  fit <- rbind(c(0.3, 0.6, 0.1), c(0.5, 0.2, 0.3))
  noise <- array(0, c(2, 3, 39))
  noise[1, , ] <- c(0.4, 0.2, 0.1)
  noise[1, 2, 1] <- 0.35
  noise[2, , ] <- c(0.45, 0.25, 0.05)
  noise[2, 1, 1] <- 0.55
  got <- tarnwick:::noise_test(fit, noise, level = 0.95)
  expect_equal(got$p, rbind(c(2, 1, 40) / 40, c(2, 1, 1) / 40))
  expect_equal(got$p_adjusted, rbind(c(2, 1, 40) / 40, c(2, 2, 2) / 40))
  # Bonferroni over the two inputs: p <= 0.025.
  expect_equal(got$present, rbind(c(FALSE, TRUE, FALSE), c(FALSE, FALSE, FALSE)))
})

test_that("the classes follow the presence of each component, its shares and whether lambda may be 1", {
  # Three inputs; columns: common; specific to a+b (c absent);
  # specific to a (above noise in a alone, b and c under an equal share);
  # noise; present everywhere but c surely under an equal share (specific
  # to a+b);
  # unresolved, present everywhere and lambda may be 1 (common: neither
  # test uses the group's shares); a+b's pattern but not beyond the null; above noise in a and
  # b only, but c's share equal; specific to a, with b and c each uncertain
  # up to more than an equal share but trading between them, so that the
  # two together surely hold less than their equal part; present everywhere
  # with shares too uncertain to pin down, but lambda may be 1 (common);
  # the same with lambda beyond 1 (undetermined); present everywhere with
  # unequal shares, none surely under an equal share (undetermined);
  # present everywhere, b and c each up to more than an equal share but
  # small and surely under a's (specific to a); the same shares, but b and c
  # not surely under a's (undetermined); a+b's pattern, unresolved
  # (undetermined: no shares of its own to be specific by).
  share <- cbind(rep(1 / 3, 3), c(0.5, 0.5, 0), c(0.6, 0.2, 0.2), rep(1 / 3, 3), c(0.5, 0.3, 0.2),
                 rep(1 / 3, 3), c(0.5, 0.5, 0), rep(1 / 3, 3), c(0.6, 0.2, 0.2), c(0.5, 0.25, 0.25),
                 c(0.5, 0.25, 0.25), c(0.4, 0.3, 0.3), c(0.84, 0.08, 0.08), c(0.84, 0.08, 0.08),
                 c(0.5, 0.5, 0))
  adj <- list(lower = pmax(share - 0.05, 0), upper = share + 0.05)
  adj$upper[2:3, c(9, 13, 14)] <- 0.45
  adj$lower[, 10:11] <- 0
  adj$upper[, 10:11] <- 0.8
  present <- cbind(TRUE, c(TRUE, TRUE, FALSE), c(TRUE, FALSE, FALSE), FALSE, TRUE, TRUE, c(TRUE, TRUE, FALSE),
                   c(TRUE, TRUE, FALSE), c(TRUE, FALSE, FALSE), TRUE, TRUE, TRUE, TRUE, TRUE,
                   c(TRUE, TRUE, FALSE))
  resolved <- c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE)
  p_adjusted <- c(rep(0.01, 6), 0.2, rep(0.01, 8))
  equal <- c(TRUE, FALSE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE)
  set.seed(1)
  reps <- array(share, c(3, 15, 40)) + rnorm(3 * 15 * 40, sd = 0.01)
  trade <- rnorm(40, sd = 0.08)
  reps[2, 9, ] <- 0.2 + trade
  reps[3, 9, ] <- 0.2 - trade
  # Each of b and c trades with a, by up to more than a's lead.
  wide <- rnorm(40, sd = 0.4)
  reps[, 14, ] <- rbind(0.84 - wide, 0.08 + wide / 2, 0.08 + wide / 2)
  got <- tarnwick:::classify(share, adj, p_adjusted, 0.95, c("a", "b", "c"), resolved, present, reps, equal)
  expect_identical(got$class, c("common", "specific", "specific", "noise", "specific", "common",
                                "undetermined", "undetermined", "specific", "common", "undetermined",
                                "undetermined", "specific", "undetermined", "undetermined"))
  expect_identical(got$specific_to, c("", "a+b", "a", "", "a+b", "", "", "", "a", "", "", "", "a", "", ""))
  expect_identical(got$signal_in, c("a+b+c", "a+b", "a", "", "a+b+c", "a+b+c", "a+b", "a+b", "a", "a+b+c", "a+b+c",
                                    "a+b+c", "a+b+c", "a+b+c", "a+b"))
  expect_identical(got$carries[, 13:14], cbind(c(TRUE, FALSE, FALSE), TRUE))
  # The two that trade, each on its own: above an equal share at the upper end.
  expect_true(all(adj$upper[2:3, 9] > 1 / 3))
})

test_that("the bootstrap and the null do not depend on the noise replicates", {
  one <- assess(noise_fit, noise_case$D, B = 20, null = 20, noise = 59, seed = 7)
  two <- assess(noise_fit, noise_case$D, B = 20, null = 20, noise = 80, seed = 7)
  keep <- c("lambda_lower", "lambda_upper", "group", "resolved", "null_lower", "null_upper", "p_value",
            "p_adjusted", "stability", "angle")
  expect_identical(one$table[keep], two$table[keep])
  for (m in c("share_lower", "share_upper", "share_lower_adj", "share_upper_adj", "explained_lower",
              "explained_upper")) {
    expect_identical(one[[m]], two[[m]])
  }
  expect_identical(one$replicates[c("values", "share", "explained", "null_values")],
                   two$replicates[c("values", "share", "explained", "null_values")])
  # The first 59 noise replicates are the same ones.
  expect_identical(one$replicates$noise_strength, two$replicates$noise_strength[, , 1:59])
})

test_that("a noise replicate permutes each row's values within the row, a permutation per unit", {
  kind <- RNGkind()
  on.exit(expect_identical(RNGkind(), kind))
  # Permutations keep each row's length and sum, so every replicate's Gram
  # matrix keeps the trace and the sum of all entries of the block's own.
  set.seed(2)
  b <- matrix(rnorm(7 * 50), 50) %*% matrix(rnorm(49), 7)
  own <- crossprod(b)
  low <- which(lower.tri(own, diag = TRUE))
  streams <- tarnwick:::assess_streams(9, 1L)
  # (noise_sums() sets the session's generator, as it does within assess()'s jobs.)
  noise_sums <- function(...) tarnwick:::with_rng(NULL, tarnwick:::noise_sums(...))
  for (g in c(1L, 4L)) {
    job <- list(unit = g, noise = streams$noise, y_scale = 1, raw = TRUE)
    sums <- noise_sums(b, function(b, rows) b, job, 1L, 1:3, low)
    # Taken to other coordinates before or after the crossproduct, the same.
    M <- matrix(rnorm(49), 7)
    to_m <- function(b, rows) b %*% M
    expect_equal(noise_sums(b, to_m, job, 1L, 1:3, low),
                 noise_sums(b, to_m, modifyList(job, list(raw = FALSE)), 1L, 1:3, low))
    for (j in 1:3) {
      S <- tarnwick:::unpack_lower(sums[, j], 7)
      expect_equal(sum(diag(S)), sum(diag(own)))
      expect_equal(sum(S), sum(rowSums(b)^2))
      expect_gt(max(abs(S - own)), 1)
    }
    # Replicate 2 of a job is the same with or without replicate 1.
    expect_identical(noise_sums(b, function(b, rows) b, job, 1L, 2L, low), sums[, 2, drop = FALSE])
  }
  # Of a single unit of all 50 rows, one permutation of the columns.
  job <- list(unit = 50L, noise = streams$noise, y_scale = 1, raw = TRUE)
  S <- tarnwick:::unpack_lower(noise_sums(b, function(b, rows) b, job, 1L, 1L, low), 7)
  p <- vapply(diag(S), function(d) which.min(abs(diag(own) - d)), 1L)
  expect_setequal(p, 1:7)
  expect_equal(S, own[p, p])
})

# The noise test's strength, straight from the data: the v's in decreasing
# order of their explained fractions summed over the inputs, made
# orthonormal in turn, then within each set of components sharing their
# eigenvalue and share profile turned to the principal directions of the
# inputs' summed fractions; each input's sum of squares along each.
along_directly <- function(D, v, a) {
  p <- order(colSums(a$explained), decreasing = TRUE)
  Q <- v
  Q[, p] <- qr.Q(qr(v[, p]))
  lam <- cbind(a$table$lambda_lower, a$table$lambda_upper)
  alone <- tarnwick:::unshared(lam, list(lower = a$share_lower, upper = a$share_upper)) | a$table$split
  sets <- tarnwick:::equal_share_sets(lam, alone)
  pooled <- Reduce(`+`, lapply(D, function(d) crossprod(d) / sum(d^2)))
  for (s in unique(sets[duplicated(sets)])) {
    k <- p[sets[p] == s]
    Q[, k] <- Q[, k] %*% eigen(crossprod(Q[, k], pooled %*% Q[, k]), symmetric = TRUE)$vectors
  }
  t(vapply(D, function(d) colSums((d %*% Q)^2) / sum(d^2), numeric(ncol(v))))
}

test_that("a common component among noise near 1 is credited once, in every input", {
  # Two specific components and a common one in noise: the common one's
  # eigenvalue lies among the noise's, whose v's lean towards it.
  set.seed(62)
  n <- 6
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  strength <- rbind(a = c(4, 3, 0.3, 0.3, 0.3, 0.3), b = c(0.3, 3, 4, 0.3, 0.3, 0.3))
  D <- lapply(c(a = 1, b = 2), function(i) {
    matrix(rnorm(300 * n), 300) %*% diag(strength[i, ]) %*% t(V) + matrix(rnorm(300 * n), 300)
  })
  fit <- hogsvd(D)
  a <- assess(fit, D, B = 40, null = 40, noise = 59, seed = 5)
  expect_equal(a$along, along_directly(D, fit$v, a), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(rowSums(a$along), c(a = 1, b = 1), tolerance = 1e-12)
  cos <- abs(crossprod(V, fit$v))
  expect_identical(a$table$specific_to[apply(cos[c(1, 3), ], 1, which.max)], c("a", "b"))
  # One common component, along the planted common pattern; the rest noise.
  common <- which(a$table$class == "common")
  expect_length(common, 1L)
  expect_gt(cos[2, common], 0.8)
  expect_identical(sum(a$table$class == "noise"), 3L)
})

test_that("a component of its own eigenvalue and share profile is judged by its explained, the others by along within their set", {
  fractions <- list(along = rbind(c(0.5, 0.1, 0.2, 0.05), c(0.1, 0.3, 0.1, 0.2)),
                    explained = rbind(c(0.4, 0.3, 0.1, 0.3), c(0.2, 0.2, 0.4, 0.1)))
  expect_identical(tarnwick:::noise_strength(fractions, c(TRUE, FALSE, FALSE, TRUE)),
                   rbind(c(0.4, 0.1, 0.2, 0.3), c(0.2, 0.3, 0.1, 0.1)))
  # A noise replicate, for each cut: the largest of the two and of `along`
  # with its components from the cut down one set, sorted within each input;
  # from the first, all of them, and from the last, none turned.
  set.seed(3)
  grams <- lapply(1:2, function(i) crossprod(matrix(rnorm(40), 10)))
  fractions$grams <- lapply(grams, function(g) g / sum(diag(g)))
  fractions$along <- t(vapply(fractions$grams, diag, numeric(4)))
  fractions$order <- c(2L, 1L, 4L, 3L)
  reference <- tarnwick:::replicate_strengths(fractions)
  expect_identical(dim(reference), c(2L, 4L, 4L))
  sorted <- function(m) t(apply(m, 1, sort, decreasing = TRUE))
  one_set <- tarnwick:::within_sets(fractions$grams, rep(1L, 4), fractions$order)
  expect_identical(reference[, , 1], sorted(pmax(fractions$along, fractions$explained, one_set)))
  from_3 <- tarnwick:::within_sets(fractions$grams, c(1L, 2L, 0L, 0L), fractions$order)
  expect_identical(reference[, , 3], sorted(pmax(fractions$along, fractions$explained, from_3)))
  expect_identical(reference[, , 4], sorted(pmax(fractions$along, fractions$explained)))
  # Turned within a set: the principal directions of the summed fractions,
  # the strongest to the set's first member; an input's fractions keep their
  # sum, and a component of a set of its own keeps its own.
  turned <- tarnwick:::within_sets(fractions$grams, c(1L, 2L, 1L, 1L), c(4L, 2L, 1L, 3L))
  e <- eigen(Reduce(`+`, fractions$grams)[c(4, 1, 3), c(4, 1, 3)], symmetric = TRUE)
  expect_equal(colSums(turned[, c(4, 1, 3)]), e$values)
  expect_equal(rowSums(turned), c(1, 1))
  expect_identical(turned[, 2], vapply(fractions$grams, function(g) g[2, 2], 0))
  # Components 2 and 3 meet in lambda and in both inputs' shares; 1 and 4
  # meet in lambda only (carried by different inputs); 5 is apart. Of those
  # not apart, 2 and 3 reach lambda = 1 (equal shares): the set turned.
  lam <- cbind(c(3, 1, 1, 2.5, 6), c(4, 1.3, 1.4, 3.5, 7))
  iv <- list(lower = rbind(c(0.8, 0.4, 0.45, 0, 0.5), c(0, 0.4, 0.45, 0.8, 0.3)),
             upper = rbind(c(1, 0.6, 0.55, 0.2, 0.7), c(0.2, 0.6, 0.55, 1, 0.5)))
  alone <- tarnwick:::unshared(lam, iv)
  expect_identical(alone, c(TRUE, FALSE, FALSE, TRUE, TRUE))
  expect_identical(tarnwick:::equal_share_sets(lam, alone), c(1L, 0L, 0L, 4L, 5L))
  # Components specific to a, b and a of a V far from orthogonal (condition
  # 100), the first two of one eigenvalue: taken in turn, the weaker ones
  # keep little beyond the stronger they lean on, and `along` alone called
  # components 1 and 2 noise.
  set.seed(1)
  n <- 6
  V <- qr.Q(qr(matrix(rnorm(n * n), n))) %*% diag(seq(1, 1 / 100, length.out = n)) %*%
    t(qr.Q(qr(matrix(rnorm(n * n), n))))
  V <- V / rep(sqrt(colSums(V^2)), each = n)
  sigma <- sqrt(3 * cbind(c(0.95, 0.05), c(0.05, 0.95), c(0.9, 0.1), 0.5, 0.5, c(0.3, 0.7)))
  D <- lapply(c(a = 1, b = 2), function(i) matrix(rnorm(600 * n), 600) %*% (sigma[i, ] * t(V)))
  fit <- hogsvd(D, u = FALSE, scale = "rows")
  a <- assess(fit, D, B = 40, null = 40, seed = 1)
  k <- apply(abs(crossprod(fit$v, V[, 1:3])), 2, which.max)
  expect_identical(a$table$class[k], rep("specific", 3))
  expect_identical(a$table$specific_to[k], c("a", "b", "a"))
  carrier <- cbind(c(1, 2), k[1:2])
  expect_true(all(a$along[carrier] < a$explained[carrier]))
})

test_that("the noise reference takes two columns, an input of zeros and a sparse input", {
  # Found by the API sweep: two columns of permuted positions were read as
  # (row, column) pairs, and an input of zeros gave NaN fractions that
  # sorting dropped.
  set.seed(8)
  cases <- list(
    two_columns = list(x = list(a = matrix(rnorm(60), 30), b = matrix(rnorm(60), 30)), weight = 0),
    zeros = list(x = list(a = matrix(rnorm(120), 30), b = matrix(0, 6, 4)), weight = 1),
    sparse = list(x = list(a = Matrix::rsparsematrix(40, 3, 0.5), b = matrix(rnorm(60), 20)), weight = 0))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- hogsvd(case$x, weight = case$weight, u = FALSE)
    a <- assess(fit, case$x, B = 20, null = 20, noise = 39, seed = 2)
    expect_true(all(is.finite(a$along)) && all(is.finite(a$explained)), info = name)
    expect_true(all(a$table$class %in% c("common", "specific", "noise", "undetermined")), info = name)
  }
  expect_identical(unname(a$along["a", ] >= 0), rep(TRUE, 3))
  zeros <- assess(hogsvd(cases$zeros$x, weight = 1, u = FALSE), cases$zeros$x, B = 20, null = 20,
                  noise = 39, seed = 2)
  expect_identical(unname(zeros$explained["b", ]), rep(0, 4))
  expect_false(any(zeros$present["b", ]))
})

test_that("strong common components of equal shares, with no noise among them, are judged in turn", {
  # Turned to their principal directions, the weakest of a few strong
  # components of equal shares is left weaker than any of them; where every
  # one is present somewhere taken in turn, the set holds no noise to keep
  # apart.
  set.seed(11)
  n <- 6
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  sigma <- sqrt(cbind(c(3, 0.1, 0.1), c(0.1, 3, 0.1), c(0.1, 0.1, 3), 2, 1.8, 1.6))
  D <- lapply(c(a = 1, b = 2, c = 3), function(i) matrix(rnorm(600 * n), 600) %*% (sigma[i, ] * t(V)))
  fit <- hogsvd(D, u = FALSE, scale = "rows")
  a <- assess(fit, D, B = 40, null = 40, noise = 59, seed = 4)
  expect_identical(a$table$class, rep(c("specific", "common"), each = 3))
  expect_identical(a$table$lambda_lower[4:6], rep(1, 3))
  p <- order(colSums(a$explained), decreasing = TRUE)
  Q <- fit$v
  Q[, p] <- qr.Q(qr(fit$v[, p]))
  in_turn <- t(vapply(D, function(d) colSums((d %*% Q)^2) / sum(d^2), numeric(n)))
  expect_equal(a$along, in_turn, tolerance = 1e-10, ignore_attr = TRUE)
})
