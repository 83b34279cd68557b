// Whether the R user has asked to interrupt, asked on the calling thread
// without letting R jump out of the native frames.
#ifndef TARNWICK_INTERRUPT_H
#define TARNWICK_INTERRUPT_H

#include <chrono>

namespace tarnwick {

class InterruptWatch {
public:
    InterruptWatch();
    // Calling thread only. Asks R at most once per interval, so that small
    // units of work do not pay for the question; true from the first
    // interrupt on. R has then taken the interrupt as its own: the caller
    // signals it again once its native work is released.
    bool requested() noexcept;

private:
    std::chrono::steady_clock::time_point next_;
    bool seen_;
};

}  // namespace tarnwick

#endif
