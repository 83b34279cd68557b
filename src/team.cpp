#include "team.h"

#include "failures.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarnwick {

namespace {

unsigned team_size() {
#ifdef _OPENMP
    return static_cast<unsigned>(omp_get_num_threads());
#else
    return 1;
#endif
}

unsigned max_team_size() {
#ifdef _OPENMP
    // A region without a thread count never has more members than this.
    return static_cast<unsigned>(omp_get_max_threads());
#else
    return 1;
#endif
}

}  // namespace

unsigned member_number() {
#ifdef _OPENMP
    return static_cast<unsigned>(omp_get_thread_num());
#else
    return 0;
#endif
}

Block static_block(std::uint32_t N) {
    const std::uint32_t T = team_size();
    const std::uint32_t t = member_number();
    std::uint32_t q = N / T;
    std::uint32_t r = N % T;
    if (t < r) {
        q = q + 1;
        r = 0;
    }
    const std::uint32_t start = t * q + r;
    return Block{start, start + q};
}

TeamFailures::TeamFailures() : slots_(max_team_size()) {}

void TeamFailures::record(unsigned member) noexcept {
    slots_[member] = std::current_exception();
}

void TeamFailures::rethrow_first() const {
    for (const std::exception_ptr& failure : slots_) {
        if (failure) {
            write_console_line(failure);
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace tarnwick
