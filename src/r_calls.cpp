/*
 * Runs R's allocating calls through Rcpp::unwindProtect, which takes a plain function and one void
 * pointer, so arguments travel by address.
 */
#include "r_calls.h"

#include <algorithm>

namespace tarnwick {

namespace {

struct Coercion {
    SEXP x;
    SEXPTYPE type;
};

SEXP coerce_unprotected(void* data) {
    const Coercion* c = static_cast<const Coercion*>(data);
    return Rf_coerceVector(c->x, c->type);
}

SEXP alloc_unprotected(void* data) {
    const arma::mat* M = static_cast<const arma::mat*>(data);
    return Rf_allocMatrix(REALSXP, static_cast<int>(M->n_rows), static_cast<int>(M->n_cols));
}

}  // namespace

SEXP coerce_vector(SEXP x, SEXPTYPE type) {
    Coercion c{x, type};
    return Rcpp::unwindProtect(&coerce_unprotected, &c);
}

SEXP double_matrix(const arma::mat& M) {
    SEXP out = Rcpp::unwindProtect(&alloc_unprotected, const_cast<arma::mat*>(&M));
    // Nothing here allocates in R, so the unprotected result survives the copy; both matrices are
    // stored by column.
    std::copy(M.begin(), M.end(), REAL(out));
    return out;
}

}  // namespace tarnwick
