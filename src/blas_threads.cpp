#include "blas_threads.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace tarnwick {

namespace {

typedef int (*get_fn)(void);
typedef void (*set_fn)(int);

// OpenBLAS's entry points, if the process has loaded OpenBLAS built with
// pthreads; null otherwise. Looked up at run time, since R may run on any BLAS.
struct PthreadOpenBlas {
    get_fn get = nullptr;
    set_fn set = nullptr;
};

PthreadOpenBlas find_pthread_openblas() {
    PthreadOpenBlas found;
#ifndef _WIN32
    // openblas_get_parallel(): 0 sequential, 1 pthreads, 2 OpenMP.
    const get_fn parallel = reinterpret_cast<get_fn>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
    const get_fn get = reinterpret_cast<get_fn>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    const set_fn set = reinterpret_cast<set_fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (parallel && get && set && parallel() == 1) {
        found.get = get;
        found.set = set;
    }
#endif
    return found;
}

// The BLAS does not change within a process: one look-up, on the first call
// (always the calling thread).
const PthreadOpenBlas& pthread_openblas() {
    static const PthreadOpenBlas found = find_pthread_openblas();
    return found;
}

// From this order on, one product takes tens of milliseconds on one core, far
// longer than idle members and BLAS threads spin before they sleep.
const unsigned large_order = 512;

int processors() {
#ifdef _OPENMP
    return omp_get_num_procs();
#else
    return 1;
#endif
}

}  // namespace

BlasThreadGuard::BlasThreadGuard(unsigned team_members, unsigned busy_members, unsigned order) : saved_(0) {
    const PthreadOpenBlas& blas = pthread_openblas();
    if (!blas.get) return;
    const int user = blas.get();
    if (user < 1) return;
    const int busy = busy_members < 1 ? 1 : static_cast<int>(busy_members);
    const int team = static_cast<int>(team_members);
    int budget;
    if (order < large_order) {
        budget = processors() - (team - busy);
    } else {
        budget = team > user ? team : user;
        if (budget > processors()) budget = processors();
    }
    int each = budget / busy;
    if (each < 1) each = 1;
    if (each > user) each = user;
    if (each == user) return;
    saved_ = user;
    blas.set(each);
}

BlasThreadGuard::~BlasThreadGuard() {
    if (saved_ > 0) pthread_openblas().set(saved_);
}

}  // namespace tarnwick
