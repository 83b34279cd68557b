// What R sees when it loads the library: one .Call routine, nothing else;
// and from then on forked children are told apart (fork.h).
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "fork.h"

extern "C" SEXP _tarnwick_calcNormS(SEXP list, SEXP n);

static const R_CallMethodDef call_methods[] = {
    {"_tarnwick_calcNormS", (DL_FUNC)&_tarnwick_calcNormS, 2},
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_tarnwick(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    tarnwick::watch_forks();
}
