// R calls that may raise an R error (out of R's memory, an error turned from a
// warning) while native objects of the call are alive.
#ifndef TARNWICK_UNWIND_H
#define TARNWICK_UNWIND_H

#include <Rcpp.h>

#include <exception>

namespace tarnwick {

// Runs f so that an R error unwinds the native frames of the call as an
// exception (the error is resumed once they are gone) instead of jumping over
// their destructors. A C++ exception of f must not cross R's C frames, so it
// is caught inside and rethrown outside.
template <typename F>
SEXP unwind_protected(F f) {
    std::exception_ptr failure;
    SEXP value = Rcpp::unwindProtect([&]() -> SEXP {
        try {
            return f();
        } catch (...) {
            failure = std::current_exception();
            return R_NilValue;
        }
    });
    if (failure) std::rethrow_exception(failure);
    return value;
}

}  // namespace tarnwick

#endif
