# Components of one eigenvalue carried by different inputs: their space
# re-based on the inputs' split.

test_that("a joint diagonaliser finds the common eigenvectors, whatever the inputs' order", {
  set.seed(2)
  k <- 4
  Q <- qr.Q(qr(matrix(rnorm(k * k), k)))
  d <- matrix(runif(3 * k), 3)
  C <- lapply(1:3, function(i) Q %*% (d[i, ] * t(Q)))
  for (order in list(1:3, 3:1)) {
    R <- joint_diagonaliser(C[order])
    off <- vapply(C, function(m) max(abs((crossprod(R, m %*% R))[upper.tri(diag(k))])), 0)
    expect_lt(max(off), 1e-10)
    expect_equal(crossprod(R), diag(k), tolerance = 1e-12)
  }
  # Equal diagonals: a turn of 45 degrees.
  R <- joint_diagonaliser(list(matrix(c(2, 1, 1, 2), 2), matrix(c(1, 0.5, 0.5, 1), 2)))
  expect_equal(abs(R), matrix(sqrt(0.5), 2, 2))
  # Up to order and signs, the same directions for either order of the inputs.
  cosm <- abs(crossprod(joint_diagonaliser(C), joint_diagonaliser(C[3:1])))
  expect_equal(sort(apply(cosm, 1, max)), rep(1, k), tolerance = 1e-8)
  # Within a band of neighbours, the products between columns that a full crossproduct gives.
  A <- matrix(rnorm(30), 6)
  B <- matrix(rnorm(30), 6)
  band <- share_band(list(list(A, B)), 2L)
  full <- crossprod(A, B)
  expect_equal(band_block(band, 2:4)[[1]][upper.tri(diag(3), diag = TRUE)],
               full[2:4, 2:4][upper.tri(diag(3), diag = TRUE)])
  expect_true(is.na(band[1, 5, 2]) && is.na(band[1, 4, 3]))
  # A direction an input holds none of has a share of 0 there, not a
  # rounding below it (11 of these 50 turns give one).
  set.seed(1)
  within <- vapply(runif(50, 0, pi), function(th) {
    R <- matrix(c(cos(th), sin(th), -sin(th), cos(th)), 2)
    C <- list(R %*% diag(c(1, 0.5)) %*% t(R), R %*% diag(c(0, 0.5)) %*% t(R), diag(2))
    d <- along_directions(C, R, c(1, 1))
    all(d$share >= 0 & d$share <= 1 & d$explained >= 0)
  }, NA)
  expect_true(all(within))
})

test_that("the sets to split are runs of overlapping lambda intervals above 1, ended by one that reaches 1", {
  four <- rbind(c(2.2, 3.2), c(2.0, 2.9), c(1.9, 2.6), c(1.5, 2.1))
  noise <- matrix(c(1, 1.6), 40, 2, byrow = TRUE)
  cases <- list(
    # Signal above noise near 1 whose intervals reach down to the noise's.
    above_noise = list(lam = rbind(four, noise), sets = list(1:4)),
    # A gap ends a run; a run of one is no set.
    gap = list(lam = rbind(four[1:2, ], c(1.2, 1.4), c(1.1, 1.3), c(1.05, 1.25), noise[1:3, ]), sets = list(1:2, 3:5)),
    # A run longer than assess_split_max is cut to its first members.
    long = list(lam = cbind(seq(3, 2, length.out = 17), seq(3, 2, length.out = 17) + 0.2), sets = list(1:16)),
    none = list(lam = noise[1, , drop = FALSE], sets = list()))
  for (cs in cases) expect_identical(overlap_sets(cs$lam), cs$sets)
})

# A plane rotation by `deg` degrees.
rot <- function(deg) {
  a <- deg * pi / 180
  matrix(c(cos(a), sin(a), -sin(a), cos(a)), 2)
}

# The inputs' shares between components (a list of p x p matrices, the
# last the lengths) as share_band() has them: inputs x components x offset.
as_band <- function(C) {
  p <- nrow(C[[1L]])
  out <- array(0, c(length(C), p, p))
  for (i in seq_along(C)) {
    for (d in 0:(p - 1L)) out[i, seq_len(p - d), d + 1L] <- C[[i]][cbind(seq_len(p - d), seq_len(p - d) + d)]
  }
  out
}

test_that("a set is split where the replicates turn its split directions less than its v's", {
  # Two components, carried by a and by b, and the fit's v turned 10
  # degrees off them. Each replicate's v turn from the fit's by phi (M, in
  # the fit's coordinates), and the directions its inputs split turn from
  # the fit's by delta: its shares between components (in its own v) are
  # those of the planted directions seen from there.
  shares <- function(Q) list(Q %*% diag(c(1, 0)) %*% t(Q), Q %*% diag(c(0, 1)) %*% t(Q), diag(2))
  split_of <- function(phi, delta) {
    B <- length(phi)
    R0 <- t(rot(10))
    band <- array(NA_real_, c(3, 2, 2, B))
    M <- array(NA_real_, c(2, 2, B))
    for (b in seq_len(B)) {
      M[, , b] <- rot(phi[b])
      band[, , , b] <- as_band(shares(crossprod(M[, , b], R0 %*% rot(delta[b]))))
    }
    split_set(1:2, as_band(shares(R0)), c(1, 1), band, matrix(1, 2, B), M)
  }
  turns <- function(a) rep(c(a, -a), 10)
  # Directions turning 25 degrees, v's 35: split (under 20 degrees missed it).
  s <- split_of(turns(35), turns(25))
  expect_identical(s$at, 1:2)
  expect_equal(s$fit$share, diag(2), tolerance = 1e-8)
  # Directions turning as much as the v's or more: not split.
  expect_null(split_of(turns(25), turns(35)))
  # Stable v's (under 20 degrees) keep their own shares.
  expect_null(split_of(turns(15), turns(5)))
})

test_that("members whose directions turn as much as their v are left out, and the others split", {
  # Components 1 and 2 carried by a and by b, as above; 3 and 4 noise that
  # both inputs hold equally, whose directions no input defines: each
  # replicate's inputs split their plane by a chance tilt, here 40 degrees
  # off the fit's (matched, at most 45). The replicates turn every v by 35
  # degrees and the directions of 1 and 2 by 25 (before, the noise kept the
  # whole set from being split).
  block <- function(a, b) rbind(cbind(rot(a), 0 * diag(2)), cbind(0 * diag(2), rot(b)))
  shares <- function(Q, e = 0) {
    list(Q %*% diag(c(1, 0, 0.5 + e, 0.5 - e)) %*% t(Q), Q %*% diag(c(0, 1, 0.5 - e, 0.5 + e)) %*% t(Q), diag(4))
  }
  R0 <- t(block(10, 0))
  phi <- rep(c(35, -35), 10)
  band <- array(NA_real_, c(3, 4, 4, 20))
  M <- array(NA_real_, c(4, 4, 20))
  for (b in 1:20) {
    M[, , b] <- block(phi[b], phi[b])
    band[, , , b] <- as_band(shares(crossprod(M[, , b], R0 %*% block(phi[b] * 25 / 35, 40)), e = 0.1))
  }
  s <- split_set(1:4, as_band(shares(R0)), c(1, 1), band, matrix(1, 2, 20), M)
  expect_identical(s$at, 1:2)
  expect_equal(s$fit$share, diag(2), tolerance = 1e-8)
})

test_that("components of one eigenvalue carried by different inputs are reported split by their inputs", {
  # Isolated to a and to b, one eigenvalue in the population: the fit's v
  # mix them (fitted shares 0.49 / 0.46 in both).
  pair <- isolated_pair()
  D <- pair$D
  V <- pair$V
  share <- pair$share
  n <- ncol(V)
  fit <- hogsvd(D, u = FALSE)
  a <- assess(fit, D, B = 60, null = 40, seed = 1)
  at <- apply(abs(crossprod(V, fit$v)), 1, which.max)[1:2]
  expect_true(all(abs(fit$share[1:2, at] - 0.5) < 0.05))
  tab <- a$table[at, ]
  expect_true(all(tab$split & tab$resolved))
  expect_false(tab$group[1] == tab$group[2])
  expect_identical(paste(tab$class, tab$specific_to), c("specific a", "specific b"))
  expect_true(all(a$share_lower[, at] <= share[, 1:2] & share[, 1:2] <= a$share_upper[, at]))
  # The fractions explained are the split directions' own.
  expect_gt(a$explained["a", at[1]], 5 * a$explained["b", at[1]])
  expect_gt(a$explained["b", at[2]], 5 * a$explained["a", at[2]])
  # The patterns they describe are the split directions, the planted ones
  # (the fit's v are halfway between); the others are the fit's v.
  expect_true(all(abs(colSums(V[, 1:2] * fit$v[, at])) < 0.75))
  expect_true(all(abs(colSums(V[, 1:2] * a$v[, at])) > 0.99))
  expect_equal(a$v[, -at], fit$v[, -at])
  # So of centred rows, in the n columns: the same data in the ones
  # vector's complement, with row means added.
  Vc <- tarnwick:::centring_basis(n + 1L) %*% V
  Dc <- lapply(D, function(d) d %*% V %*% t(Vc) + 5)
  cf <- hogsvd(Dc, u = FALSE, center = TRUE)
  ca <- assess(cf, Dc, B = 60, null = 40, seed = 1)
  ct <- apply(abs(crossprod(Vc, cf$v)), 1, which.max)[1:2]
  expect_true(all(ca$table$split[ct]))
  expect_true(all(abs(colSums(Vc[, 1:2] * ca$v[, ct])) > 0.99))
  expect_equal(colSums(ca$v), rep(0, n), ignore_attr = TRUE)
  # So with a weight and on the classic route (whose fitted v of the pair
  # are mixed alike): the pair, whichever v is which.
  for (args in list(list(weight = 0.1), list(method = "gram"))) {
    other <- do.call(hogsvd, c(list(D, u = FALSE), args))
    b <- assess(other, D, B = 60, null = 40, seed = 1)
    pair <- order(-colSums(abs(crossprod(V[, 1:2], other$v))))[1:2]
    expect_true(all(b$table$split[pair]))
    expect_setequal(paste(b$table$class[pair], b$table$specific_to[pair]), c("specific a", "specific b"))
  }
})
