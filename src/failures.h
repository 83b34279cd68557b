// Failures with the wording R users see. The installed Armadillo words some of
// them differently (or not at all), so the checks that matter are made here,
// before Armadillo would make its own.
#ifndef TARNWICK_FAILURES_H
#define TARNWICK_FAILURES_H

#include "arma.h"

#include <cstdint>
#include <exception>

namespace tarnwick {

// std::logic_error unless a rows x cols matrix fits Armadillo's element count.
void check_size(std::uint64_t rows, std::uint64_t cols);

// std::logic_error unless A * B is defined.
void check_product(const arma::mat& A, const arma::mat& B);

// std::logic_error unless A and B have the same shape.
void check_addition(const arma::mat& A, const arma::mat& B);

// std::runtime_error for a Gram matrix that inv() cannot invert.
[[noreturn]] void singular();

// Armadillo's console line for a failure ("\nerror: <message>\n" on R's error
// console); nothing for Rcpp's conversion failures. Calling thread only.
void write_console_line(const std::exception_ptr& failure);

// Runs f on the calling thread; a failure gets its console line, then goes on.
template <typename F>
auto reported(F f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        write_console_line(std::current_exception());
        throw;
    }
}

}  // namespace tarnwick

#endif
