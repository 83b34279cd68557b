// The .Call routine: converts the arguments, runs calcNormS, returns S to R and
// turns every failure into an R error.
#include "calc_norm_s.h"
#include "r_calls.h"

namespace {

// Rcpp's own conversion lets an R error from as.list() through unchanged; the
// caller gets a conversion failure instead. An interrupt stays an interrupt.
Rcpp::List input_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
    // x goes in quoted: a symbol or a call is data here, not code to evaluate.
    Rcpp::Shield<SEXP> quoted(Rf_lang2(Rf_install("quote"), x));
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
    try {
        return Rcpp::List(Rcpp::Rcpp_eval(call, R_GlobalEnv));
    } catch (const Rcpp::eval_error&) {
        throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
    }
}

// Rcpp's conversion of n, with R's coercion (which may warn) made under
// unwind protection; other types keep Rcpp's own checks and wording.
int order_argument(SEXP x) {
    const SEXPTYPE type = TYPEOF(x);
    if (Rf_length(x) == 1 && (type == LGLSXP || type == REALSXP || type == CPLXSXP || type == RAWSXP)) {
        Rcpp::Shield<SEXP> integer(tarnwick::coerce_vector(x, INTSXP));
        return Rcpp::as<int>(integer);
    }
    return Rcpp::as<int>(x);
}

// Everything native of one call lives in this frame, so it is gone before the
// failure is turned into an R error.
SEXP run(SEXP listSEXP, SEXP nSEXP) {
    Rcpp::RObject result;
    Rcpp::RNGScope rngScope;
    const Rcpp::List list = input_list(listSEXP);
    int n = order_argument(nSEXP);
    result = tarnwick::double_matrix(calcNormS(list, n));
    return result;
}

// The call of the R function that made the .Call (NULL for a .Call made at top
// level). Rcpp asks sys.calls() from the global environment, where it sees no
// frames; a closure of our own sees the whole stack, its own call last.
SEXP caller_call() {
    Rcpp::Shield<SEXP> fun(R_ParseEvalString(
        "function() { calls <- sys.calls(); n <- length(calls); if (n > 1L) calls[[n - 1L]] }",
        R_BaseEnv));
    Rcpp::Shield<SEXP> expr(Rf_lang1(fun));
    return Rf_eval(expr, R_BaseEnv);
}

// Rcpp's condition for a std::exception, with the caller's call.
SEXP condition_with_call(const std::exception& ex) {
    Rcpp::Shelter<SEXP> shelter;
    SEXP call = shelter(caller_call());
    SEXP cppstack = shelter(rcpp_get_stack_trace());
    SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
    SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
    rcpp_set_stack_trace(R_NilValue);
    return condition;
}

}  // namespace

// Rcpp's BEGIN_RCPP / END_RCPP, but for condition_with_call().
RcppExport SEXP _tarnwick_calcNormS(SEXP listSEXP, SEXP nSEXP) {
    enum { none, interrupted, failed, longjump } outcome = none;
    SEXP condition = R_NilValue;
    int nprot = 0;
    try {
        return run(listSEXP, nSEXP);
    } catch (Rcpp::internal::InterruptedException&) {
        outcome = interrupted;
    } catch (Rcpp::LongjumpException& ex) {
        outcome = longjump;
        condition = ex.token;
    } catch (Rcpp::exception& ex) {
        outcome = failed;
        condition = PROTECT(rcpp_exception_to_r_condition(ex));
        ++nprot;
    } catch (std::exception& ex) {
        outcome = failed;
        condition = PROTECT(condition_with_call(ex));
        ++nprot;
    } catch (...) {
        outcome = failed;
        condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
        ++nprot;
    }
    // The handler has ended and the exception is released; now R may jump.
    if (outcome == interrupted) Rf_onintr();
    if (outcome == failed) {
        static SEXP stop_sym = Rf_install("stop");
        SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
        ++nprot;
        Rf_eval(expr, R_BaseEnv);
    }
    if (outcome == longjump) Rcpp::internal::resumeJump(condition);
    UNPROTECT(nprot);
    return R_NilValue;
}
