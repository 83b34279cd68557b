// Keeps each team member's BLAS from starting threads of its own beyond what
// the cores can take, and leaves the user's BLAS thread setting as it was.
#ifndef TARNWICK_BLAS_THREADS_H
#define TARNWICK_BLAS_THREADS_H

namespace tarnwick {

// Made on the calling thread just before a parallel region of `team` members
// of which `busy_members` call BLAS on matrices of order about `order`;
// restores the setting when it goes out of scope, also when the phase throws.
//
// Only OpenBLAS built with pthreads is adjusted: its thread count is one
// setting for the whole process, read by every caller. Each busy member gets
// max(1, budget / busy_members) threads, never more than the user's setting.
// The members without work wait at the region's barrier, spinning on their
// cores before they sleep, and OpenBLAS's own threads spin after each call:
// for small matrices, whose products are over within that time, the budget is
// the cores the waiting members leave; for large ones it is the larger of the
// team size and the user's setting, at most the processors available.
// OpenBLAS built with OpenMP is left alone: inside an active region it runs
// single-threaded by itself, and its setter would also change the size of the
// next OpenMP team. Any other BLAS is left alone.
class BlasThreadGuard {
public:
    BlasThreadGuard(unsigned team, unsigned busy_members, unsigned order);
    ~BlasThreadGuard();
    BlasThreadGuard(const BlasThreadGuard&) = delete;
    BlasThreadGuard& operator=(const BlasThreadGuard&) = delete;

private:
    int saved_;  // 0: nothing was changed
};

}  // namespace tarnwick

#endif
