# The random streams of assess(): L'Ecuyer-CMRG streams per chunk and kind
# of replicate, so that the replicates do not depend on the jobs, the
# batches or the back end, and the session's generator is left as it was.

# L'Ecuyer-CMRG streams from `seed`: one for the draws made here, then one
# per chunk for the bootstrap, one per chunk for the null and one per chunk
# for the noise, and one for the Gaussian replicates (each after the others,
# which stay as they were without it). Replicate b of a chunk uses substream
# b of the chunk's stream, Gaussian replicate b substream b of its stream.
# The first is R's own seeding of `seed`; the session's generator is not
# touched.
assess_streams <- function(seed, chunks) {
  s <- lecuyer_seed(seed)
  out <- vector("list", 2L + 3L * chunks)
  for (k in seq_along(out)) {
    out[[k]] <- s
    s <- parallel::nextRNGStream(s)
  }
  list(parent = out[[1L]], boot = out[1L + seq_len(chunks)],
       null = out[1L + chunks + seq_len(chunks)], noise = out[1L + 2L * chunks + seq_len(chunks)],
       gauss = out[[2L + 3L * chunks]])
}

# The L'Ecuyer-CMRG state that R's seeding gives `seed` (RNGkind
# "L'Ecuyer-CMRG", "Inversion", "Rejection"), computed without touching the
# session's generator: R scrambles the seed by 50 steps of the congruential
# generator 69069 s + 1 (mod 2^32), then draws each of the six seeds with it,
# below the second modulus. The products stay below 2^53, so doubles are exact.
# (Packages leave set.seed() to their users; this gives the same state.)
lecuyer_seed <- function(seed) {
  step <- function(s) (69069 * s + 1) %% 2^32
  s <- seed %% 2^32
  for (j in seq_len(50L)) s <- step(s)
  seeds <- numeric(6L)
  for (j in seq_len(6L)) {
    s <- step(s)
    while (s >= lecuyer_m2) s <- step(s)
    seeds[j] <- s
  }
  c(10407L, as.integer(ifelse(seeds >= 2^31, seeds - 2^32, seeds)))
}

lecuyer_m2 <- 4294944443

# Evaluates `expr` with the global RNG state `stream` (NULL: as it is), and
# puts back the state there was before, or its absence.
with_rng <- function(stream, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    if (had) assign(".Random.seed", old, envir = env)
    else {
      RNGkind(kind[1L], kind[2L], kind[3L])
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    }
  })
  if (!is.null(stream)) assign(".Random.seed", stream, envir = env)
  expr
}

substream <- function(stream, b) {
  for (j in seq_len(b)) stream <- parallel::nextRNGSubStream(stream)
  stream
}

# draw(j) for each replicate j of `reps`, with the RNG at substream reps[j]
# of the chunk's `stream` (the substreams follow one another, so only the
# first is reached by stepping).
replicate_draws <- function(stream, reps, draw) {
  s <- substream(stream, reps[1L] - 1L)
  out <- vector("list", length(reps))
  for (j in seq_along(reps)) {
    s <- parallel::nextRNGSubStream(s)
    assign(".Random.seed", s, envir = globalenv())
    out[[j]] <- draw(j)
  }
  out
}
