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

// Member t's share of a team of T.
Block block_of(std::uint32_t N, std::uint32_t T, std::uint32_t t) {
    std::uint32_t q = N / T;
    std::uint32_t r = N % T;
    if (t < r) {
        q = q + 1;
        r = 0;
    }
    const std::uint32_t start = t * q + r;
    return Block{start, start + q};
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
    return block_of(N, team_size(), member_number());
}

unsigned coming_team_size() {
#ifdef _OPENMP
    // Nested inside a region that already uses every allowed level: a team of one.
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
#endif
    return max_team_size();
}

unsigned members_owning_below(std::uint32_t N, unsigned team, std::uint32_t limit) {
    unsigned owners = 0;
    for (unsigned t = 0; t < team; ++t) {
        const Block block = block_of(N, team, t);
        if (block.begin < block.end && block.begin < limit) ++owners;
    }
    return owners;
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
