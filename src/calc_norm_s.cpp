#include "calc_norm_s.h"

#include "failures.h"
#include "phases.h"

#include <cstdint>
#include <new>

namespace {

// The most matrices a store may hold.
const R_xlen_t max_inputs = 26843545;

arma::mat zero_matrix(int n) {
    // A negative n counts as an order of 2^31 or more, far beyond what fits.
    const arma::uword order = static_cast<arma::uword>(n);
    return tarnwick::reported([order] {
        tarnwick::check_size(order, order);
        return arma::mat(order, order, arma::fill::zeros);
    });
}

}  // namespace

arma::mat calcNormS(const Rcpp::List& list, int& n) {
    const R_xlen_t length = Rf_xlength(list);
    if (length > max_inputs) throw std::bad_alloc();
    const std::uint32_t N = static_cast<std::uint32_t>(length);

    tarnwick::Store gram(N);
    tarnwick::Store inverse(N);
    arma::mat S = zero_matrix(n);

    tarnwick::gram_and_inverse_phase(list, N, gram, inverse);
    tarnwick::pairwise_phase(gram, inverse, N, S);

    // 0 for N < 2, where S stays zero and becomes NaN.
    const std::uint64_t pairs_twice = static_cast<std::uint64_t>(N) * (static_cast<std::uint64_t>(N) - 1);
    S /= static_cast<double>(pairs_twice);
    return S;
}
