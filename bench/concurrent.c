/* The machine's own limit for a team: T single-threaded products of order n
 * at once, one per thread, timed from a common start. Benchmark helper only;
 * built by run.R with R CMD SHLIB against the BLAS of the running R. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include <R.h>
#include <R_ext/BLAS.h>
#include <stdlib.h>
#include <omp.h>

#ifndef FCONE
#define FCONE
#endif

void concurrent_products(int *order, int *team, int *reps, double *seconds) {
    const int n = *order, T = *team, R = *reps;
    double slowest = 0.0;
#pragma omp parallel num_threads(T)
    {
        const size_t size = (size_t)n * (size_t)n;
        double *a = malloc(size * sizeof(double));
        double *b = malloc(size * sizeof(double));
        double *c = malloc(size * sizeof(double));
        const double one = 1.0, zero = 0.0;
        for (size_t k = 0; k < size; ++k) {
            a[k] = (double)(k % 7) - 3.0;
            b[k] = (double)(k % 5) - 2.0;
        }
        F77_CALL(dgemm)("N", "N", &n, &n, &n, &one, a, &n, b, &n, &zero, c, &n FCONE FCONE);
#pragma omp barrier
        const double start = omp_get_wtime();
        for (int r = 0; r < R; ++r) {
            F77_CALL(dgemm)("N", "N", &n, &n, &n, &one, a, &n, b, &n, &zero, c, &n FCONE FCONE);
        }
        const double elapsed = omp_get_wtime() - start;
#pragma omp critical
        if (elapsed > slowest) slowest = elapsed;
        free(a);
        free(b);
        free(c);
    }
    *seconds = slowest;
}

/* What the loaded OpenBLAS reports: its threading (0 sequential, 1 pthreads,
 * 2 OpenMP) and its thread setting; -1 for each without OpenBLAS. */
void blas_thread_state(int *out) {
    int (*parallel)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "openblas_get_parallel");
    int (*threads)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "openblas_get_num_threads");
    out[0] = parallel ? parallel() : -1;
    out[1] = threads ? threads() : -1;
}
