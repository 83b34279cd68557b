#include "team.h"

#include "failures.h"
#include "fork.h"

#include <chrono>
#include <thread>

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

unsigned coming_team_size() {
    if (in_forked_child()) return 1;
#ifdef _OPENMP
    // Nested inside a region that already uses every allowed level: a team of one.
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    // omp_get_max_threads() ignores OMP_THREAD_LIMIT; the runtime does not.
    const int wanted = omp_get_max_threads();
    const int limit = omp_get_thread_limit();
    return static_cast<unsigned>(wanted < limit ? wanted : limit);
#else
    return 1;
#endif
}

// While member 0 waits for the others: first as libgomp's own barrier does,
// briefly awake, then napping, so that a long wait costs no core.
const std::chrono::microseconds awake(200);
const std::chrono::microseconds nap(100);

}  // namespace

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

Block static_block(std::uint32_t N) {
    return block_of(N, team_size(), member_number());
}

unsigned member_number() {
#ifdef _OPENMP
    return static_cast<unsigned>(omp_get_thread_num());
#else
    return 0;
#endif
}

Team::Team() : size_(coming_team_size()), failures_(size_), stop_(0), finished_(0) {}

bool Team::stopped() const noexcept {
    int stop;
#pragma omp atomic read
    stop = stop_;
    return stop != 0;
}

bool Team::go_on(unsigned member) noexcept {
    if (member == 0 && interrupt_.requested()) {
#pragma omp atomic write
        stop_ = 1;
    }
    return !stopped();
}

void Team::fail(unsigned member) noexcept {
    failures_[member] = std::current_exception();
}

void Team::leave(unsigned member) noexcept {
    if (member != 0) {
#pragma omp atomic update
        finished_ += 1;
        return;
    }
    const unsigned others = team_size() - 1;
    const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    for (;;) {
        unsigned finished;
#pragma omp atomic read
        finished = finished_;
        if (finished >= others) return;
        // Asks R; the others see a stop at their next unit.
        go_on(0);
        if (std::chrono::steady_clock::now() - since < awake) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(nap);
        }
    }
}

void Team::finish() const {
    if (stopped()) throw Rcpp::internal::InterruptedException();
    for (const std::exception_ptr& failure : failures_) {
        if (failure) {
            write_console_line(failure);
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace tarnwick
