/*
 * Splits raising a failure from printing it. The checks only throw standard exceptions, so team
 * members can call them; the calling thread later hands the caught exception to write_console_line
 * and rethrows it. The exception's type decides whether a line is printed.
 */
#include "failures.h"

#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

namespace tarnwick {

void check_size(std::uint64_t rows, std::uint64_t cols) {
    const double limit = static_cast<double>(std::numeric_limits<arma::uword>::max());
    // The product is formed in double because a 64-bit integer product could wrap around and pass.
    // With a 32-bit uword, 65536 x 65536 gives 4294967296, above the limit of 4294967295, and
    // throws.
    if (rows > std::numeric_limits<arma::uword>::max() ||
        cols > std::numeric_limits<arma::uword>::max() ||
        static_cast<double>(rows) * static_cast<double>(cols) > limit) {
        throw std::logic_error("Mat::init(): requested size is too large");
    }
}

namespace {

[[noreturn]] void incompatible(const char* operation, const arma::mat& A, const arma::mat& B) {
    std::ostringstream message;
    message << operation << ": incompatible matrix dimensions: " << A.n_rows << 'x' << A.n_cols
            << " and " << B.n_rows << 'x' << B.n_cols;
    throw std::logic_error(message.str());
}

}  // namespace

void check_product(const arma::mat& A, const arma::mat& B) {
    if (A.n_cols != B.n_rows) incompatible("matrix multiplication", A, B);
}

void check_addition(const arma::mat& A, const arma::mat& B) {
    if (A.n_rows != B.n_rows || A.n_cols != B.n_cols) incompatible("addition", A, B);
}

void singular() {
    throw std::runtime_error("inv(): matrix seems singular");
}

void write_console_line(const std::exception_ptr& failure) {
    // what() stays valid while `failure` holds the exception.
    const char* message = nullptr;
    // Rethrowing is the way to learn the type behind an exception_ptr; every branch catches it
    // here, so the caller must rethrow to pass the failure on.
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        message = "arma::memory::acquire(): out of memory";
    } catch (const std::logic_error& e) {
        message = e.what();
    } catch (const std::runtime_error& e) {
        message = e.what();
    } catch (...) {
        // Rcpp's conversion failures derive from std::exception directly and
        // are not Armadillo's to report.
        return;
    }
    REprintf("\nerror: %s\n", message);
}

}  // namespace tarnwick
