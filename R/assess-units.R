# Units of rows in a large input: the bootstrap weighs them and the null
# deals them whole, so that each unit's Gram matrix is formed once for all
# replicates instead of every row's once per replicate.

# Rows per unit of an input with `rows` kept rows and n columns: one weight
# per unit of g rows instead of one per row cuts a replicate's cost by about
# g. An input keeps at least max(assess_min_units, n^2) units, so g = 1 (one
# weight per row) unless it has twice that many rows.
unit_rows <- function(rows, n) {
  max(1L, as.integer(floor(rows / max(assess_min_units, n^2))))
}

# The bootstrap and null replicates of one chunk whose rows (in y
# coordinates) are Y, in units of g rows: the chunk's rows put in random
# order (substream 0 of the chunk's bootstrap stream; bootstrap replicate b
# uses substream b) and cut into consecutive units of g rows, the last
# perhaps shorter. Each bootstrap replicate draws one exponential weight per
# unit; each null replicate deals the units out whole (deal_units(), with
# substream j of the chunk's null stream), `counts` (N x replicates) rows
# to each input. Returns them as row_replicates() does.
unit_replicates <- function(Y, g, boot_stream, boot, null_stream, null, counts) {
  assign(".Random.seed", boot_stream, envir = globalenv())
  Y <- Y[sample.int(nrow(Y)), , drop = FALSE]
  size <- unit_sizes(nrow(Y), g)
  units <- length(size)
  W <- matrix(unlist(replicate_draws(boot_stream, boot, function(j) stats::rexp(units))), units)
  deals <- replicate_draws(null_stream, null, function(j) deal_units(size, counts[, j]))
  to <- matrix(vapply(deals, `[[`, integer(units), "whole"), units)
  sums <- unit_sums(Y, g, W, to, nrow(counts))
  low <- sym_index(ncol(Y))$low
  # The rows of a unit cut between inputs go one by one.
  for (j in seq_along(deals)) {
    d <- deals[[j]]
    for (i in unique(d$to[d$to < nrow(counts)])) {
      at <- d$rows[d$to == i]
      sums$null[, i, j] <- sums$null[, i, j] + crossprod(Y[at, , drop = FALSE])[low]
    }
  }
  list(gram = sums$gram, wsum = sums$wsum, null = sums$null)
}

# The rows of each of the units of g rows that r rows are cut into.
unit_sizes <- function(r, g) pmin(g, r - (seq_len(ceiling(r / g)) - 1L) * g)

# One null replicate's dealing of a chunk's units of `size` rows (the rows
# of unit u follow those of units 1 to u - 1) to the inputs, counts[i] rows
# to input i: the units in random order, their rows laid end to end, the
# first counts[1] places to input 1, the next counts[2] to input 2, and so
# on. A row goes to its place's input; since the rows are in random order
# within the chunk, so is each row's input, as when rows are dealt one by
# one. Returns each unit's input where all its rows go to one (`whole`, 0
# for a unit cut between inputs) and the rows of the cut units (`rows`)
# with their inputs (`to`).
deal_units <- function(size, counts) {
  dealt <- sample.int(length(size))
  end <- cumsum(size[dealt])
  cuts <- cumsum(counts)[-length(counts)]
  first <- findInterval(end - size[dealt], cuts) + 1L
  last <- findInterval(end - 1L, cuts) + 1L
  whole <- integer(length(size))
  whole[dealt] <- ifelse(first == last, first, 0L)
  cut <- which(first != last)
  start <- cumsum(c(0L, size))
  rows <- unlist(lapply(dealt[cut], function(u) start[u] + seq_len(size[u])))
  places <- unlist(lapply(cut, function(p) end[p] - size[dealt[p]] + seq_len(size[dealt[p]])))
  list(whole = whole, rows = as.integer(rows), to = findInterval(places - 1L, cuts) + 1L)
}

# For unit weights W (units x replicates), the weighted Gram matrices
# sum_u W[u, j] H_u (their lower triangles x replicates) and the weights' sums over
# the rows, sum_u W[u, j] |u|, where unit u is rows (u - 1) g + 1 to u g of
# Y; and for the null's whole units `to` (units x replicates, as
# deal_units() gives them), per replicate the Gram matrices of those dealt
# to each of inputs 1 to N - 1 (lower triangles x (N - 1) x replicates).
# Each unit's Gram H_u is formed once (its distinct entries: one small
# crossproduct per unit, faster than the rows' pairwise products), then all
# bootstrap replicates at once as one product and each null replicate's as
# sums over its inputs' units, a run of whole units at a time so that the
# units' Grams hold at most about `cells` values.
unit_sums <- function(Y, g, W, to = matrix(0L, nrow(W), 0L), N = 1L, cells = assess_unit_cells) {
  n <- ncol(Y)
  r <- nrow(Y)
  low <- sym_index(n)$low
  units <- nrow(W)
  per <- max(1L, floor(cells / length(low)))
  gram <- matrix(0, length(low), ncol(W))
  null <- array(0, c(length(low), N - 1L, ncol(to)))
  for (run in split(seq_len(units), ceiling(seq_len(units) / per))) {
    H <- matrix(0, length(run), length(low))
    for (k in seq_along(run)) {
      at <- seq.int((run[k] - 1L) * g + 1L, min(r, run[k] * g))
      H[k, ] <- crossprod(Y[at, , drop = FALSE])[low]
    }
    gram <- gram + crossprod(H, W[run, , drop = FALSE])
    for (j in seq_len(ncol(to))) {
      s <- rowsum(H, to[run, j])
      i <- as.integer(rownames(s))
      keep <- i >= 1L & i < N
      null[, i[keep], j] <- null[, i[keep], j] + t(s[keep, , drop = FALSE])
    }
  }
  list(gram = gram, wsum = drop(crossprod(unit_sizes(r, g), W)), null = null)
}
