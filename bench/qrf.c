/* R factor of an unpivoted blocked QR (LAPACK dgeqrf), for comparing the
   reduction's pivoted QR (qr(LAPACK = TRUE), dgeqp3) with the QR it needs. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Lapack.h>
#include <string.h>

SEXP unpivoted_r(SEXP a) {
  int m = Rf_nrows(a), n = Rf_ncols(a), k = m < n ? m : n, info = 0, lwork = -1;
  double *work, query;
  SEXP x = PROTECT(Rf_duplicate(a));
  double *tau = (double *) R_alloc(k > 0 ? k : 1, sizeof(double));
  F77_CALL(dgeqrf)(&m, &n, REAL(x), &m, tau, &query, &lwork, &info);
  lwork = (int) query;
  work = (double *) R_alloc(lwork > 0 ? lwork : 1, sizeof(double));
  F77_CALL(dgeqrf)(&m, &n, REAL(x), &m, tau, work, &lwork, &info);
  SEXP r = PROTECT(Rf_allocMatrix(REALSXP, k, n));
  double *pr = REAL(r), *px = REAL(x);
  for (int j = 0; j < n; j++)
    for (int i = 0; i < k; i++) pr[i + (size_t) j * k] = i <= j ? px[i + (size_t) j * m] : 0.0;
  UNPROTECT(2);
  return r;
}
