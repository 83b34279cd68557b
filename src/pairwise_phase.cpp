#include "blas_threads.h"
#include "failures.h"
#include "phases.h"
#include "team.h"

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

// Returns false when the addition failed; the failure is recorded and the lock
// is left normally, since no exception may cross the critical section's edge.
bool add_into(arma::mat& S, const arma::mat& term, TeamFailures& failures, unsigned member) {
    bool added = true;
#pragma omp critical
    {
        try {
            check_addition(S, term);
            S += term;
        } catch (...) {
            failures.record(member);
            added = false;
        }
    }
    return added;
}

}  // namespace

void pairwise_phase(const Store& gram, const Store& inverse, std::uint32_t N, arma::mat& S) {
    if (N == 0) return;
    TeamFailures failures;
    // Only first indices below N - 1 have pairs.
    const BlasThreadGuard blas(members_owning_below(N, coming_team_size(), N - 1), gram[0].n_cols);
#pragma omp parallel
    {
        const unsigned member = member_number();
        try {
            const Block block = static_block(N);
            bool going = true;
            for (std::uint32_t i = block.begin; going && i < block.end; ++i) {
                for (std::uint32_t j = i + 1; going && j < N; ++j) {
                    going = add_into(S, pair_term(gram, inverse, i, j), failures, member);
                }
            }
        } catch (...) {
            failures.record(member);
        }
    }
    failures.rethrow_first();
}

}  // namespace tarnwick
