#include "failures.h"
#include "phases.h"
#include "team.h"

#include <exception>

namespace tarnwick {

namespace {

// A_i A_j^-1 + A_j A_i^-1, formed outside the lock.
arma::mat pair_term(const Store& gram, const Store& inverse, std::uint32_t i, std::uint32_t j) {
    check_product(gram[i], inverse[j]);
    arma::mat left = gram[i] * inverse[j];
    check_product(gram[j], inverse[i]);
    arma::mat right = gram[j] * inverse[i];
    check_addition(left, right);
    arma::mat term = left + right;
    return term;
}

// Under the lock; a failure leaves it normally and is raised after it, since
// no exception may cross the critical section's edge.
void add_into(arma::mat& S, const arma::mat& term) {
    std::exception_ptr failure;
#pragma omp critical
    {
        try {
            check_addition(S, term);
            S += term;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void pairwise_phase(const Store& gram, const Store& inverse, std::uint32_t N, arma::mat& S) {
    // One unit per pair: first index i has the pairs (i, i + 1 + k) for
    // k < N - 1 - i.
    run_on_team(
        N, N > 0 ? gram[0].n_cols : 0, [N](std::uint32_t i) { return N - 1 - i; },
        [&](std::uint32_t i, std::uint32_t k) { add_into(S, pair_term(gram, inverse, i, i + 1 + k)); });
}

}  // namespace tarnwick
