// The two parallel phases of calcNormS. Each is one parallel region run by
// run_on_team() (team.h); the calling thread is member 0.
#ifndef TARNWICK_PHASES_H
#define TARNWICK_PHASES_H

#include "arma.h"

#include <cstdint>
#include <vector>

namespace tarnwick {

typedef std::vector<arma::mat> Store;

// gram[i] = D_i' D_i and inverse[i] = inv(gram[i]) for every list element D_i.
// The list is read on the calling thread only, before the team starts.
void gram_and_inverse_phase(const Rcpp::List& list, std::uint32_t N, Store& gram, Store& inverse);

// S += gram[i] * inverse[j] + gram[j] * inverse[i] for every pair i < j.
void pairwise_phase(const Store& gram, const Store& inverse, std::uint32_t N, arma::mat& S);

}  // namespace tarnwick

#endif
