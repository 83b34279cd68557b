# Bad-input sweep of tarnwick::calcNormS().
#
# Thousands of calls in one R process with randomly drawn arguments in both
# positions. An R model of the routine predicts each outcome (the S, or the
# R error with its message, or the warning that a handler catches); every call
# must give an n x n double matrix or an R error, as predicted. After every
# failure a fixed valid call must give the same S (identical). R's heap must
# stay flat after a warm-up, and heap and resident size must stay flat while
# one set of calls is repeated.
#
# Run, with the package installed in a library on R_LIBS:
#   OMP_NUM_THREADS=16 R_LIBS=/tmp/lib-harden Rscript tools/sweep.R
#   options: --calls=N (3000)  --rounds=N (30, repetitions of 150 calls)
#            --seed=N (1)      --log=FILE (one outcome per line, to compare
#                                          runs with different thread counts)
#            --quick (1000 calls, 10 rounds)
#            --no-rss (no resident-size check: under a sanitizer, whose
#                      quarantine keeps freed memory resident)
# Exit status 1 on any violation, 0 otherwise; a summary table is printed.

# This file, named by Rscript as --file=PATH and by R -f PATH (valgrind.sh) as two arguments.
script <- sub("(?s)^.*?(?:--file=|\n-f\n)([^\n]*).*$", "\\1", paste(commandArgs(FALSE), collapse = "\n"), perl = TRUE)
source(file.path(dirname(normalizePath(script)), "sweep-setup.R"))
n_calls <- as.integer(opt("calls", if (quick) 1000 else 3000))
n_rounds <- as.integer(opt("rounds", if (quick) 10 else 30))
seed <- as.integer(opt("seed", 1))
log_file <- opt("log", "")
set.seed(seed)

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
heap_mb <- function() sum(gc()[, 2])

# ---- objects of every kind -------------------------------------------------

setClass("SweepBlob", representation(x = "numeric"))
setClass("SweepMatrix", contains = "matrix")
setClass("SweepList", contains = "list")

# as.list() methods that the routine's conversion dispatches to: one calls
# calcNormS() itself (a good call, then a failing one), one fails, one warns,
# one returns something that is not a list.
as.list.sweep_reentrant <- function(x, ...) {
  calcNormS(list(diag(2), diag(2)), 2)
  try(calcNormS(list(diag(2), diag(3)), 2), silent = TRUE)
  attr(x, "payload")
}
as.list.sweep_failing <- function(x, ...) stop("as.list method failed")
as.list.sweep_warning <- function(x, ...) {
  warning("as.list method warned")
  attr(x, "payload")
}
as.list.sweep_scalar <- function(x, ...) 42

# A data matrix with p columns and a label for what inv() of its Gram matrix
# does: "ok" (well conditioned), "sing" (exactly singular), "maybe" (either),
# "nonfinite" (either, and S may hold NaN). `value` is what the routine sees,
# `real` the double matrix it makes of it.
well <- function(p, extra = sample(0:8, 1)) rbind(diag(p), matrix(rnorm(extra * p), extra, p))

data_matrix <- function(p) {
  kind <- sample(c("double", "double", "double", "integer", "logical", "raw", "complex",
                   "complex_imag", "s4", "classed", "rank_deficient", "duplicate", "near",
                   "zeros", "zero_rows", "na", "nan", "inf", "huge", "tiny", "big"), 1,
                 prob = c(6, 6, 6, 2, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 0.3))
  label <- "ok"
  m <- switch(kind,
    double = well(p),
    integer = { x <- well(p); x[] <- as.integer(round(x * (abs(x) > 0.5))); storage.mode(x) <- "integer"
                x[seq_len(p), ] <- diag(p); x },
    logical = { x <- matrix(runif(sample(0:6, 1) * p) > 0.5, ncol = p); rbind(diag(TRUE, p), x) },
    raw = { x <- matrix(as.raw(sample(0:3, (p + 3) * p, TRUE)), p + 3, p); x[seq_len(p), ] <- as.raw(diag(p)); x },
    complex = { x <- well(p); x[] <- complex(real = x, imaginary = 0); x },
    complex_imag = { x <- well(p); x[] <- complex(real = x, imaginary = 1); x },
    s4 = new("SweepMatrix", well(p)),
    classed = structure(well(p), class = "sweep_classed", dimnames = list(NULL, sprintf("v%d", seq_len(p)))),
    rank_deficient = { label <- "maybe"; matrix(rnorm(max(p - 1, 0) * p), ncol = p) },
    duplicate = { label <- "maybe"; x <- well(p); if (p > 1) x[, p] <- x[, 1]; x },
    near = { label <- "maybe"; x <- well(p); if (p > 1) x[, p] <- x[, 1] + 1e-9 * rnorm(nrow(x)); x },
    zeros = { if (p > 0) label <- "sing"; matrix(0, p + 2, p) },
    zero_rows = { if (p > 0) label <- "sing"; matrix(0, 0, p) },
    na = { label <- "nonfinite"; x <- well(p); x[sample.int(length(x), min(1, length(x)))] <- NA; x },
    nan = { label <- "nonfinite"; x <- well(p); x[sample.int(length(x), min(1, length(x)))] <- NaN; x },
    inf = { label <- "nonfinite"; x <- well(p); x[sample.int(length(x), min(1, length(x)))] <- -Inf; x },
    huge = { label <- "nonfinite"; well(p) * 1e200 },
    tiny = { label <- "maybe"; well(p) * 1e-200 },
    big = well(p, 200)
  )
  if (length(m) == 0 && label == "nonfinite") label <- "ok"
  real <- m
  if (is.raw(m)) real <- matrix(as.numeric(m), nrow(m))
  else if (is.complex(m)) real <- Re(m)
  else if (isS4(m)) real <- unclass(m@.Data)
  real <- matrix(as.numeric(real), nrow(m), ncol(m))
  list(value = m, kind = kind, label = label, p = ncol(m), real = real,
       warns = is.complex(m) && any(Im(m) != 0))
}

# Something in the list that is not a matrix, or not a numeric one.
bad_element <- function() {
  kind <- sample(c("vector", "charvec", "charmat", "listmat", "array3", "array1", "null", "df",
                   "env", "fun", "s4", "nested", "factor", "symbol", "call"), 1)
  value <- switch(kind,
    vector = rnorm(sample(0:5, 1)),
    charvec = letters[1:3],
    charmat = matrix("a", 2, 2),
    listmat = matrix(list(1, 2, 3, 4), 2),
    array3 = array(1, c(2, 2, 2)),
    array1 = array(1:3, 3),
    null = NULL,
    df = data.frame(a = 1:3, b = 4:6),
    env = new.env(),
    fun = function(x) x,
    s4 = new("SweepBlob", x = 1),
    nested = list(diag(2)),
    factor = factor(c("a", "b")),
    symbol = quote(x),
    call = quote(f(x))
  )
  msg <- if (kind == "charmat") {
    "Not compatible with requested type: [type=character; target=double]."
  } else if (kind == "listmat") {
    "Not compatible with requested type: [type=list; target=double]."
  } else {
    "Not a matrix."
  }
  list(value = list(value), kind = paste0("bad_", kind), label = "error", msg = msg, warns = FALSE)
}

# The list argument: the object passed and the elements the routine sees.
draw_list <- function() {
  p <- sample(c(0:6, 12), 1, prob = c(1, 3, 4, 4, 3, 2, 2, 1))
  N <- sample(c(0:6, 15, 17, 40), 1, prob = c(1, 2, 4, 4, 3, 2, 2, 1, 1, 1))
  els <- lapply(seq_len(N), function(i) data_matrix(p))
  if (N > 0 && runif(1) < 0.25) els[[sample(N, 1)]] <- bad_element()
  if (N > 1 && runif(1) < 0.15) els[[sample(N, 1)]] <- data_matrix(sample(setdiff(0:6, p), 1))
  values <- lapply(els, function(e) if (is.null(e$real)) e$value[[1]] else e$value)
  wrap <- sample(c("list", "list", "list", "pairlist", "env", "s4list", "reentrant", "aslist_warning",
                   "other"), 1)
  if (wrap == "env" && (N > 3 || any(vapply(els, function(e) e$label == "error", TRUE))))
    wrap <- "list"
  spec <- list(elements = els, p = p, wrap = wrap, aslist = "none")
  if (wrap == "list") {
    spec$object <- values
  } else if (wrap == "pairlist") {
    spec$object <- as.pairlist(values)
  } else if (wrap == "env") {
    # The order of as.list(<environment>) is its own, so only lists whose
    # outcome does not depend on the order go in here.
    env <- new.env()
    for (i in seq_along(values)) assign(sprintf("m%d", i), values[[i]], envir = env)
    spec$object <- env
    spec$elements <- els[as.integer(sub("^m", "", names(as.list(env))))]
  } else if (wrap == "s4list") {
    spec$object <- new("SweepList", values)
  } else if (wrap == "reentrant") {
    spec$object <- structure(1, class = "sweep_reentrant", payload = values)
  } else if (wrap == "aslist_warning") {
    spec$object <- structure(1, class = "sweep_warning", payload = values)
    spec$aslist <- "warning"
  } else {
    other <- sample(c("null", "numeric", "character", "matrix", "df", "empty_df", "fun", "s4", "formula",
                      "expression", "empty_expression", "failing", "scalar", "call", "env_bad"), 1)
    spec$wrap <- paste0("other_", other)
    spec$elements <- switch(other,
      null = list(), empty_df = list(), empty_expression = list(),
      failing = NULL, s4 = NULL,
      numeric = , character = , matrix = , df = , fun = , formula = , expression = , scalar = ,
      call = , env_bad = list(list(label = "error", msg = "Not a matrix.", warns = FALSE))
    )
    spec$object <- switch(other,
      null = NULL, numeric = rnorm(3), character = c("a", "b"), matrix = diag(3),
      df = data.frame(x = 1:2), empty_df = data.frame(), fun = function(a, b) NULL,
      s4 = new("SweepBlob", x = 2), formula = y ~ x, expression = expression(1, 2),
      empty_expression = expression(), failing = structure(1, class = "sweep_failing"),
      scalar = structure(1, class = "sweep_scalar"), call = quote(list(diag(2), diag(2))),
      env_bad = list2env(list(a = "x"))
    )
    if (other %in% c("failing", "s4")) spec$aslist <- "error"
  }
  spec
}

# The n argument: the object and what the routine's conversion makes of it.
draw_n <- function(p) {
  kind <- sample(c("p", "p", "p", "p_int", "p_frac", "p_lgl", "p_cplx", "p_cplx_imag", "p_raw",
                   "p_matrix", "p_plus", "p_minus", "zero", "negative", "min_int", "max_int",
                   "order_limit", "big_double", "inf", "minus_inf", "nan", "na", "na_int",
                   "na_real", "na_chr", "string", "list", "null", "pair", "empty", "fun", "env",
                   "factor", "medium"), 1,
                 prob = c(30, 10, 10, 4, 3, 2, 2, 2, 2, 2, rep(1, 24)))
  value <- switch(kind,
    p = as.numeric(p), p_int = as.integer(p), p_frac = p + 0.75, p_lgl = if (p == 0) FALSE else TRUE,
    p_cplx = complex(real = p, imaginary = 0), p_cplx_imag = complex(real = p, imaginary = 2),
    p_raw = as.raw(p), p_matrix = matrix(p), p_plus = p + 1, p_minus = p - 1, zero = 0,
    negative = -sample(1:100, 1), min_int = -.Machine$integer.max, max_int = .Machine$integer.max,
    order_limit = 65536L, big_double = 1e10, inf = Inf, minus_inf = -Inf, nan = NaN, na = NA,
    na_int = NA_integer_, na_real = NA_real_, na_chr = NA_character_, string = "3", list = list(3),
    null = NULL, pair = c(p, p), empty = integer(), fun = function() 3, env = new.env(),
    factor = factor("9"), medium = sample(300:700, 1)
  )
  if (kind == "p_lgl" && p > 1) value <- TRUE
  list(value = value, kind = kind)
}

# ---- the model -------------------------------------------------------------

castable <- c("logical", "integer", "double", "complex", "raw")

model_n <- function(n) {
  if (length(n) == 1 && typeof(n) %in% castable) {
    w <- NULL
    v <- withCallingHandlers(as.integer(unclass(n)),
                             warning = function(x) { w <<- conditionMessage(x); invokeRestart("muffleWarning") })
    return(list(value = v, warning = w, error = NULL))
  }
  if (length(n) != 1) {
    return(list(error = sprintf("Expecting a single value: [extent=%d].", length(n))))
  }
  list(error = sprintf("Not compatible with requested type: [type=%s; target=integer].", typeof(n)))
}

gram_quotients <- function(reals) {
  A <- lapply(reals, crossprod)
  N <- length(A)
  S <- matrix(0, ncol(A[[1]]), ncol(A[[1]]))
  if (ncol(S) == 0) return(S)
  for (i in seq_len(N - 1)) for (j in (i + 1):N) {
    S <- S + A[[i]] %*% solve(A[[j]]) + A[[j]] %*% solve(A[[i]])
  }
  S / (N * (N - 1))
}

# What may come out of a call in a given warning mode: a set of accepted
# messages ("E: ...", "W: ...") and whether an S is accepted, with its order
# and (when well conditioned) its value.
predict_outcome <- function(spec, n, mode) {
  events <- list()  # in order: list(type = "warning" | "error" | "s", ...)
  add <- function(...) events[[length(events) + 1]] <<- list(...)
  finish <- function() events
  # 1. the list argument
  if (spec$aslist == "warning") {
    if (mode == "warn2") {
      add(type = "error", msg = "Could not convert using R function: as.list.")
      return(finish())
    }
    add(type = "warning", msg = "as.list method warned")
  }
  if (spec$aslist == "error") {
    add(type = "error", msg = "Could not convert using R function: as.list.")
    return(finish())
  }
  # 2. n
  mn <- model_n(n)
  if (!is.null(mn$warning)) add(type = "warning", msg = mn$warning)
  if (!is.null(mn$error)) { add(type = "error", msg = mn$error); return(finish()) }
  v <- mn$value
  if (is.na(v) || v < 0 || v >= 65536) {
    add(type = "error", msg = "Mat::init(): requested size is too large")
    return(finish())
  }
  # 3. the elements, in order, on the calling thread
  els <- spec$elements
  for (e in els) {
    if (e$label == "error") { add(type = "error", msg = e$msg); return(finish()) }
    if (isTRUE(e$warns)) add(type = "warning", msg = "imaginary parts discarded in coercion")
  }
  labels <- vapply(els, `[[`, "", "label")
  N <- length(els)
  # 4. Gram matrices and inverses; 5. pairs in order
  pair_failure <- NULL
  if (N >= 2) {
    ps <- vapply(els, `[[`, 0, "p")
    for (i in seq_len(N - 1)) {
      for (j in (i + 1):N) {
        if (ps[i] != ps[j]) {
          pair_failure <- sprintf("matrix multiplication: incompatible matrix dimensions: %dx%d and %dx%d",
                                  ps[i], ps[i], ps[j], ps[j])
        } else if (ps[i] != v) {
          pair_failure <- sprintf("addition: incompatible matrix dimensions: %dx%d and %dx%d", v, v, ps[i], ps[i])
        }
        if (!is.null(pair_failure)) break
      }
      if (!is.null(pair_failure)) break
    }
  }
  singular <- "inv(): matrix seems singular"
  if (any(labels == "sing")) { add(type = "error", msg = singular); return(finish()) }
  maybe <- any(labels %in% c("maybe", "nonfinite"))
  final <- list(type = "final", errors = character(), s = FALSE, order = v, reference = NULL)
  if (maybe) final$errors <- singular
  if (!is.null(pair_failure)) {
    final$errors <- c(final$errors, pair_failure)
  } else {
    final$s <- TRUE
    if (N >= 2 && !maybe) final$reference <- gram_quotients(lapply(els, `[[`, "real"))
    if (N < 2) final$reference <- matrix(NaN, v, v)
  }
  events[[length(events) + 1]] <- final
  events
}

# The accepted outcomes for a warning mode: "catch" stops at the first warning,
# "warn2" turns it into an error, "muffle" goes on past it.
accepted <- function(events, mode) {
  for (ev in events) {
    if (ev$type == "warning") {
      if (mode == "catch") return(list(msgs = paste("W:", ev$msg), s = FALSE))
      if (mode == "warn2") return(list(msgs = paste("E: (converted from warning)", ev$msg), s = FALSE))
    } else if (ev$type == "error") {
      return(list(msgs = paste("E:", ev$msg), s = FALSE))
    } else {
      return(list(msgs = if (length(ev$errors)) paste("E:", ev$errors) else character(), s = ev$s,
                  order = ev$order, reference = ev$reference))
    }
  }
}

# ---- calls -----------------------------------------------------------------

call_routine <- function(object, n, mode) {
  run <- function() calcNormS(object, n)
  if (mode == "catch") {
    tryCatch(run(), warning = function(w) w, error = function(e) e)
  } else if (mode == "warn2") {
    old <- options(warn = 2)
    on.exit(options(old))
    tryCatch(run(), error = function(e) e)
  } else {
    withCallingHandlers(tryCatch(run(), error = function(e) e),
                        warning = function(w) invokeRestart("muffleWarning"))
  }
}

outcome_string <- function(r) {
  if (inherits(r, "warning")) return(paste("W:", conditionMessage(r)))
  if (inherits(r, "error")) return(paste("E:", conditionMessage(r)))
  if (is.matrix(r) && is.double(r)) return(sprintf("S %dx%d", nrow(r), ncol(r)))
  paste("?", paste(class(r), collapse = "/"))
}

# Returns NULL or the reason the outcome is wrong.
check <- function(r, acc) {
  out <- outcome_string(r)
  if (startsWith(out, "S ")) {
    if (!acc$s) return(sprintf("got %s, expected %s", out, paste(acc$msgs, collapse = " | ")))
    if (!identical(attributes(r), list(dim = c(acc$order, acc$order))))
      return(sprintf("S has attributes %s", paste(deparse(attributes(r)), collapse = "")))
    if (!is.null(acc$reference)) {
      same <- all.equal(r, acc$reference, tolerance = 1e-8, check.attributes = FALSE)
      if (!isTRUE(same)) return(paste("S differs from the model:", same[1]))
    }
    return(NULL)
  }
  if (startsWith(out, "E: ") && !inherits(r, "C++Error") && !grepl("converted from warning", out))
    return(sprintf("error without C++Error class: %s", out))
  if (!(out %in% acc$msgs))
    return(sprintf("got %s, expected %s", out,
                   paste(c(acc$msgs, if (acc$s) sprintf("S %dx%d", acc$order, acc$order)), collapse = " | ")))
  NULL
}

draw_call <- function() {
  spec <- draw_list()
  nn <- draw_n(spec$p)
  mode <- sample(c("muffle", "muffle", "catch", "warn2"), 1)
  list(spec = spec, n = nn, mode = mode,
       accepted = accepted(predict_outcome(spec, nn$value, mode), mode))
}

# Fixed valid calls: one pair gives an S that is the same bit for bit from
# call to call; with more pairs the order of the additions (and so the last
# bits) follows the team's timing.
base_pair <- list(well(4, 6), well(4, 9))
base_pair_S <- calcNormS(base_pair, 4)
base_many <- replicate(7, well(5, 5), simplify = FALSE)
base_many_S <- gram_quotients(base_many)

violations <- character()
violate <- function(i, what) {
  violations[length(violations) + 1] <<- sprintf("call %s: %s", i, what)
}

tally <- new.env()
bump <- function(key) assign(key, (if (exists(key, tally, inherits = FALSE)) get(key, tally) else 0) + 1, tally)
outcomes <- character(n_calls)
categories <- character(n_calls)
normalise <- function(out) gsub("[0-9]+", "#", sub("^S .*", "S (n x n matrix)", out))

started <- Sys.time()
warm_up <- max(1L, n_calls %/% 10L)
heap_after_warm_up <- NA_real_
for (i in seq_len(n_calls)) {
  cl <- draw_call()
  r <- call_routine(cl$spec$object, cl$n$value, cl$mode)
  out <- outcome_string(r)
  outcomes[i] <- out
  categories[i] <- cl$spec$wrap
  bump(normalise(out))
  why <- check(r, cl$accepted)
  if (!is.null(why)) violate(i, sprintf("%s [list %s, n %s, %s]", why, cl$spec$wrap, cl$n$kind, cl$mode))
  if (!startsWith(out, "S ")) {
    if (!identical(calcNormS(base_pair, 4), base_pair_S)) violate(i, "the fixed one-pair S changed")
    if (i %% 10 == 0 && !isTRUE(all.equal(calcNormS(base_many, 5), base_many_S, tolerance = 1e-10)))
      violate(i, "the fixed seven-matrix S changed")
  }
  rm(r, cl)
  if (i == warm_up) heap_after_warm_up <- heap_mb()
}
heap_end <- heap_mb()
sweep_seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# Repetition: the same calls again and again; a leak grows with the rounds.
repeat_set <- replicate(150, draw_call(), simplify = FALSE)
# Failing calls with a large S, so that a leak of S would show in the RSS.
for (k in 1:10) {
  repeat_set[[length(repeat_set) + 1]] <- list(
    spec = list(object = list(diag(3), diag(3)), wrap = "list"), n = list(value = 400, kind = "medium"),
    mode = "muffle", accepted = list(msgs = "E: addition: incompatible matrix dimensions: 400x400 and 3x3",
                                     s = FALSE))
  repeat_set[[length(repeat_set) + 1]] <- list(
    spec = list(object = list(matrix(1i, 300, 4), diag(4)), wrap = "list"), n = list(value = 400, kind = "medium"),
    mode = "catch", accepted = list(msgs = "W: imaginary parts discarded in coercion", s = FALSE))
}
run_round <- function(round) {
  for (k in seq_along(repeat_set)) {
    cl <- repeat_set[[k]]
    r <- call_routine(cl$spec$object, cl$n$value, cl$mode)
    why <- check(r, cl$accepted)
    if (!is.null(why)) violate(sprintf("round %d, %d", round, k), why)
  }
}
for (round in 1:3) run_round(round)
rss_before <- rss_mb()
heap_before <- heap_mb()
for (round in seq_len(n_rounds)) run_round(round + 3)
rss_after <- rss_mb()
heap_after <- heap_mb()

heap_growth <- heap_end - heap_after_warm_up
if (heap_growth > 4) violate("sweep", sprintf("R heap grew by %.1f Mb after the warm-up", heap_growth))
if (heap_after - heap_before > 1)
  violate("repetition", sprintf("R heap grew by %.1f Mb over %d rounds", heap_after - heap_before, n_rounds))
if (!("--no-rss" %in% args) && rss_after - rss_before > 24)
  violate("repetition", sprintf("resident size grew by %.1f Mb over %d rounds", rss_after - rss_before, n_rounds))

if (nzchar(log_file)) writeLines(sprintf("%d\t%s\t%s", seq_len(n_calls), categories, outcomes), log_file)

# ---- summary ---------------------------------------------------------------

threads <- Sys.getenv("OMP_NUM_THREADS", "(default)")
cat(sprintf("\ncalcNormS sweep: seed %d, OMP_NUM_THREADS=%s, %d calls in %.1f s, %d repeated x %d rounds\n",
            seed, threads, n_calls, sweep_seconds, length(repeat_set), n_rounds))
keys <- ls(tally)
counts <- vapply(keys, function(k) get(k, tally), 0)
ord <- order(-counts)
cat("\noutcome                                                                  calls\n")
for (k in ord) cat(sprintf("%-72s %6d\n", substr(keys[k], 1, 72), counts[k]))
kind <- ifelse(startsWith(outcomes, "S "), "S", ifelse(startsWith(outcomes, "W:"), "warning", "error"))
cat("\nlist argument by outcome\n")
print(table(categories, kind))
cat(sprintf("\nR heap (gc used): %.1f Mb after warm-up, %.1f Mb after the sweep (growth %.1f)\n",
            heap_after_warm_up, heap_end, heap_growth))
cat(sprintf("repetition: heap %.1f -> %.1f Mb, VmRSS %.1f -> %.1f Mb\n",
            heap_before, heap_after, rss_before, rss_after))
cat(sprintf("violations: %d\n", length(violations)))
if (length(violations)) {
  cat(head(violations, 30), sep = "\n")
  quit(status = 1)
}
cat("sweep: OK\n")
