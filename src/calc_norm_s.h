#ifndef TARNWICK_CALC_NORM_S_H
#define TARNWICK_CALC_NORM_S_H

#include "arma.h"

// S = (1 / (N (N - 1))) sum over i < j of (A_i A_j^-1 + A_j A_i^-1), A_i = D_i' D_i,
// for the N data matrices D_i of `list`; S is n x n. Throws on every failure.
arma::mat calcNormS(const Rcpp::List& list, int& n);

#endif
