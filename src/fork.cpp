#include "fork.h"

#include <R.h>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace tarnwick {

namespace {

// Written only in the child, by the fork handler, while the child still has
// a single thread; read later by that same thread.
bool forked = false;

void mark_child() {
    forked = true;
}

}  // namespace

void watch_forks() {
#ifndef _WIN32
    // glibc drops the handler again should the library be unloaded.
    if (pthread_atfork(nullptr, nullptr, &mark_child) != 0) {
        Rf_warning("tarnwick cannot watch for fork(): calcNormS() may hang in forked children");
    }
#endif
}

bool in_forked_child() {
    return forked;
}

}  // namespace tarnwick
