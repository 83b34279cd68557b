// Every translation unit sees Armadillo configured the same way.
#ifndef TARNWICK_ARMA_H
#define TARNWICK_ARMA_H

// The thread team of calcNormS is the only parallelism: Armadillo's own OpenMP
// loops would only nest inside it.
#define ARMA_DONT_USE_OPENMP

// Worker threads must never reach R's console, so Armadillo prints nothing;
// failures are written by the calling thread instead (failures.h).
#define ARMA_WARN_LEVEL 0

// Without NDEBUG (debug builds, such as pkgbuild's -UNDEBUG) Rcpp's casts
// print and abort() R on an incompatible type instead of throwing; every
// failure must stay an R error, whatever the build flags.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <RcppArmadillo.h>

#endif
