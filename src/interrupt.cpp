#include "interrupt.h"

#include <R.h>
#include <Rinternals.h>

namespace tarnwick {

namespace {

// A pending interrupt jumps to the top-level context that R_ToplevelExec
// sets up, not past our frames.
void check(void*) {
    R_CheckUserInterrupt();
}

// Well below what a person notices, well above the cost of asking (about a
// microsecond).
const std::chrono::milliseconds interval(10);

}  // namespace

InterruptWatch::InterruptWatch() : next_(std::chrono::steady_clock::now() + interval), seen_(false) {}

bool InterruptWatch::requested() noexcept {
    if (seen_) return true;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + interval;
    seen_ = R_ToplevelExec(&check, nullptr) == FALSE;
    return seen_;
}

}  // namespace tarnwick
