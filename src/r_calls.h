// R calls that allocate on the calling thread while C++ objects are alive.
// R leaves them by a jump (out of memory, or a warning that a handler turns
// into an error or a restart); a jump past C++ frames would skip their
// destructors and leak what they own. Here the jump becomes a C++ exception
// (Rcpp::LongjumpException), unwinds the frames, and is resumed by the .Call
// routine. Calling thread only; the results are unprotected.
#ifndef TARNWICK_R_CALLS_H
#define TARNWICK_R_CALLS_H

#include "arma.h"

namespace tarnwick {

// Rf_coerceVector(x, type).
SEXP coerce_vector(SEXP x, SEXPTYPE type);

// A rows x cols double matrix holding a copy of M.
SEXP double_matrix(const arma::mat& M);

}  // namespace tarnwick

#endif
