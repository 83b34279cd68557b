#include "failures.h"
#include "phases.h"
#include "r_calls.h"
#include "team.h"

namespace tarnwick {

namespace {

// A private copy of one list element. Reads R, so calling thread only.
arma::mat data_matrix(SEXP element) {
    SEXP dim = Rf_getAttrib(element, R_DimSymbol);
    if (!Rf_isNull(dim) && Rf_length(dim) == 2) {
        // Rcpp would hand Armadillo a size it cannot hold and get its wording.
        check_size(static_cast<unsigned>(INTEGER(dim)[0]), static_cast<unsigned>(INTEGER(dim)[1]));
        // Rcpp would coerce to double itself, outside unwind protection.
        const SEXPTYPE type = TYPEOF(element);
        if (type == LGLSXP || type == INTSXP || type == CPLXSXP || type == RAWSXP) {
            Rcpp::Shield<SEXP> doubles(coerce_vector(element, REALSXP));
            return Rcpp::as<arma::mat>(doubles);
        }
    }
    return Rcpp::as<arma::mat>(element);
}

void gram_and_inverse(arma::mat& data, arma::mat& gram, arma::mat& inverse) {
    // One symmetric product: half the work of a general one, exactly symmetric.
    const arma::mat A = arma::trans(data) * data;
    data.reset();
    gram = A;
    if (!arma::inv(inverse, A)) singular();
}

}  // namespace

void gram_and_inverse_phase(const Rcpp::List& list, std::uint32_t N, Store& gram, Store& inverse) {
    if (N == 0) return;
    Store data(N);
    for (std::uint32_t i = 0; i < N; ++i) {
        data[i] = reported([&] { return data_matrix(list[i]); });
    }

    // One unit per index: its Gram matrix and inverse.
    run_on_team(
        N, data[0].n_cols, [](std::uint32_t) { return 1u; },
        [&](std::uint32_t i, std::uint32_t) { gram_and_inverse(data[i], gram[i], inverse[i]); });
}

}  // namespace tarnwick
