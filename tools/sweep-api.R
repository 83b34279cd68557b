# Sweep of tarnwick's whole API, from outside.
#
# Each case draws inputs (base, integer, sparse 'Matrix', DelayedArray,
# HDF5Array on disk, SummarizedExperiment, data frames; as a list, a
# SimpleList or a MultiAssayExperiment; with NA rows, constant rows, low
# rank, one row, more columns than rows; named or not) and every argument of
# hogsvd(), mostly valid by the package's own validators. It runs hogsvd(),
# then on what it gets print/summary/as.data.frame/plot, reconstruct(),
# project(), add_to_rowdata() and assess() (small B and null) with its
# methods. A call is faulty when
#   - it fails with an error that is not the package's own (a classed
#     "tarnwick_error"), or whose message names no argument or input;
#   - a method fails on a fit and the very data it was fitted to;
#   - it gives NaN/Inf or impossible values (lambda below 1 - tol or above
#     lambda_max, shares outside [0, 1], U columns not of unit length, a
#     U in memory for an on-disk input, project() other than the fit,
#     reconstruct() far from the input);
#   - it warns from R's or another package's internals;
#   - it leaves files in tempdir() or `u_dir` that no result holds;
#   - it crashes or hangs: each case runs in a forked child, killed after
#     --timeout seconds.
# It reports and does not judge: a table of fault classes with counts and
# one reproduction each, exit status 0.
#
#   OMP_NUM_THREADS=2 R_LIBS=/tmp/lib Rscript tools/sweep-api.R
#   options: --calls=N (1200 hogsvd() calls, each followed by the others)
#            --seed=N (1)  --timeout=S (120 a case)  --quick (100 calls)
#            --only=I (replay case I in this process, print every call)

script <- sub("(?s)^.*?(?:--file=|\n-f\n)([^\n]*).*$", "\\1", paste(commandArgs(FALSE), collapse = "\n"), perl = TRUE)
source(file.path(dirname(normalizePath(script)), "sweep-setup.R"))
n_cases <- as.integer(opt("calls", if (quick) 100 else 1200))
seed <- as.integer(opt("seed", 1))
timeout <- as.numeric(opt("timeout", 120))
only <- as.integer(opt("only", NA))
suppressPackageStartupMessages(for (p in c("Matrix", "HDF5Array", "SummarizedExperiment",
                                           "MultiAssayExperiment", "BiocParallel", "processx")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("the API sweep needs package ", p)
})
pkg <- asNamespace("tarnwick")
fixtures <- file.path(tempdir(), "sweep-api-inputs")
dir.create(fixtures, showWarnings = FALSE)

pick <- function(pool, prob = NULL) pool[[sample.int(length(pool), 1, prob = prob)]]

# ---- inputs ----------------------------------------------------------------

# The numbers of one input: rows x n, with what makes it awkward.
content <- function(n) {
  rows <- pick(list(1, 2, max(1, n - 1), n, n + 2, 3 * n, 30, 120), c(1, 1, 1, 2, 3, 4, 4, 1))
  m <- matrix(rnorm(rows * n), rows, n) * 10^sample(-3:3, 1)
  kind <- pick(list("gauss", "na_rows", "constant_rows", "lowrank", "integer", "all_na"),
               c(10, 2, 2, 1, 1, 0.2))
  k <- sample.int(rows, min(rows, sample(1:3, 1)))
  switch(kind,
    na_rows = m[cbind(k, sample.int(n, length(k), replace = TRUE))] <- NA,
    constant_rows = m[k, ] <- pick(list(0, 1, -3)),
    lowrank = { r <- sample(0:max(0, n - 1), 1)
                m <- matrix(rnorm(rows * r), rows, r) %*% matrix(rnorm(r * n), r, n) },
    integer = m <- round(3 * m),
    all_na = m[cbind(seq_len(rows), sample.int(n, rows, replace = TRUE))] <- NA)
  list(m = m, kind = kind)
}

# How an input is stored: the object passed, given the dense numbers.
store <- function(m, as) {
  switch(as,
    base = m,
    integer = if (all(is.na(m) | (m == round(m) & abs(m) < 1e9))) { storage.mode(m) <- "integer"; m } else m,
    sparse = as(as(m, "generalMatrix"), "CsparseMatrix"),
    delayed = DelayedArray::DelayedArray(m),
    h5 = HDF5Array::writeHDF5Array(m, tempfile("in-", fixtures, ".h5"), name = "x", with.dimnames = TRUE),
    df = as.data.frame(m),
    se = SummarizedExperiment::SummarizedExperiment(assays = list(counts = m, logcounts = 2 * m)))
}

draw_names <- function(N) {
  pick(list(NULL, letters[seq_len(N)], c("class", "lambda", "input", "share", "sigma",
                                          "component", "group", "subspace")[seq_len(N)],
            replace(letters[seq_len(N)], 1, ""), replace(letters[seq_len(N)], N, NA)),
       c(3, 4, 1.5, 0.5, 0.3))
}

draw_inputs <- function() {
  N <- pick(list(1, 2, 3, 4, 5, 8), c(0.2, 8, 6, 3, 2, 0.5))
  n <- pick(list(1, 2, 3, 4, 5, 6, 10), c(1, 3, 4, 4, 3, 2, 1))
  wrap <- pick(list("list", "SimpleList", "mae"), c(16, 1, 3))
  kinds <- c("base", "integer", "sparse", "delayed", "h5", "df", "se")
  cols <- sprintf("s%d", seq_len(n))
  colnaming <- if (wrap == "mae") "permuted" else pick(list("none", "same", "permuted"), c(6, 2, 2))
  els <- lapply(seq_len(N), function(i) {
    ct <- content(n)
    as <- pick(as.list(kinds), c(30, 2, 4, 2, 3, if (wrap == "mae") 0 else 0.6, 5))
    if (as == "h5" && all(is.na(ct$m))) as <- "base"
    cn <- switch(colnaming, none = NULL, same = cols, permuted = if (i == 1) cols else sample(cols))
    m <- ct$m
    colnames(m) <- cn
    rn <- pick(list("none", "plain", "na", "dup"), c(6, 3, 0.5, 0.3))
    if (rn != "none") rownames(m) <- switch(rn, plain = sprintf("r%d", seq_len(nrow(m))),
      na = replace(sprintf("r%d", seq_len(nrow(m))), 1, NA), dup = rep("r", nrow(m)))
    list(real = m, kind = paste(as, ct$kind, if (rn != "none") paste0("rownames:", rn)), as = as)
  })
  given <- draw_names(N)
  if (wrap == "mae" && (is.null(given) || anyNA(given) || !all(nzchar(given)))) given <- letters[seq_len(N)]
  list(N = N, n = n, wrap = wrap, els = els, given = given, cols = cols, colnaming = colnaming)
}

# ---- arguments -------------------------------------------------------------

# Each argument's pool: the valid values first, then the ones its check must
# refuse; the refused ones are drawn rarely.
pools <- list(
  tol = list(1e-6, 1e-3, 0, 0.1, -1, NA, "a"),
  weight = list(0, 1, 0.1, 1e-3, -1, NA),
  method = list(c("orthogonal", "gram"), "orthogonal", "gram", "svd"),
  u = list(TRUE, FALSE, NA),
  assay = list(1L, 2L, "counts", "logcounts", 0, NA, "nope"),
  na = list(c("fail", "omit"), "omit", "drop"),
  block_rows = list(NULL, 1, 2, 3, 7, 64, .Machine$integer.max, 0, 2.5),
  BPPARAM = list("none", "serial", "multicore", "snow", "bad"),
  progress = list(FALSE, TRUE, "no"),
  scale = list("none", "frobenius", "rows", "unit"),
  u_dir = list("none", "fresh", "/no/such/dir", "/sys", 1),
  center = list(FALSE, TRUE, NA))
weights <- list(
  tol = c(12, 2, 1, 1, .2, .2, .2), weight = c(10, 6, 2, 1, .2, .2),
  method = c(8, 4, 3, .2), u = c(8, 3, .2), assay = c(10, 2, 1, 1, .2, .2, .2),
  na = c(6, 3, .2), block_rows = c(10, 1, 1, 1, 1, 1, .2, .2, .2),
  BPPARAM = c(30, 2, 2, 0.6, .2), progress = c(10, 1, .1), scale = c(6, 3, 3, .2),
  u_dir = c(10, 3, .3, .3, .2), center = c(10, 2, .2))

backend <- function(b) switch(b, none = NULL, serial = BiocParallel::SerialParam(),
                              multicore = BiocParallel::MulticoreParam(2),
                              snow = BiocParallel::SnowParam(2), b)

# The settings as hogsvd() takes them; u_dir "fresh" is a new directory.
materialise <- function(s, case_dir) {
  s$BPPARAM <- backend(s$BPPARAM)
  s$u_dir <- switch(if (is.character(s$u_dir)) s$u_dir else "",
                    none = NULL, fresh = { dir.create(case_dir); case_dir }, s$u_dir)
  s
}

# Whether the package's own checks accept the settings (na, assay, and the
# rest through hogsvd_settings() on a small in-memory pair).
valid_settings <- function(s) {
  probe <- pkg$check_inputs(list(diag(2), diag(2)), 1L)
  ok <- function(expr) !inherits(tryCatch(expr, error = function(e) e), "error")
  ok(pkg$na_policy(s$na)) && ok(pkg$check_assay(s$assay)) &&
    ok(with(s, pkg$hogsvd_settings(tol, weight, method, u, block_rows, backend(BPPARAM),
                                   progress, scale, probe,
                                   u_dir = if (!u_dir %in% c("none", "fresh")) u_dir, center = center)))
}

draw_settings <- function() {
  draw <- function(nm) pick(pools[[nm]], weights[[nm]])
  s <- lapply(setNames(nm = names(pools)), draw)
  # Mostly valid, so that most calls reach the numbers and the methods.
  while (!valid_settings(s) && runif(1) < 0.7) {
    s <- lapply(setNames(nm = names(pools)), draw)
  }
  if (s$progress %in% TRUE && runif(1) < 0.7) s$progress <- FALSE
  s
}

# x as hogsvd() gets it, and the experiments argument for a MultiAssayExperiment.
build_x <- function(inp) {
  values <- lapply(inp$els, function(e) store(e$real, e$as))
  names(values) <- inp$given
  experiments <- NULL
  x <- switch(inp$wrap, list = values, SimpleList = S4Vectors::SimpleList(values), mae = {
    cd <- S4Vectors::DataFrame(id = seq_len(inp$n), row.names = inp$cols)
    experiments <- pick(list(NULL, inp$given[seq_len(max(2, inp$N - 1))], c(2, 1)[seq_len(min(2, inp$N))],
                             c(-1, 1), "nope"), c(6, 2, 1, .3, .3))
    MultiAssayExperiment::MultiAssayExperiment(MultiAssayExperiment::ExperimentList(values), colData = cd)
  })
  list(x = x, experiments = experiments)
}

# ---- checks ----------------------------------------------------------------

api_arguments <- unique(unlist(lapply(c("hogsvd", "assess", "project", "reconstruct", "add_to_rowdata",
                                        "plot.hogsvd", "plot.hogsvd_assessment"),
                                      function(f) names(formals(get(f, pkg))))))
names_culprit <- function(msg) {
  grepl(sprintf("`(%s)`|(element|experiment) [0-9]+|\\binputs\\b", paste(api_arguments, collapse = "|")),
        msg, perl = TRUE)
}

files_now <- function() {
  normalizePath(setdiff(list.files(tempdir(), recursive = TRUE, full.names = TRUE, all.files = TRUE),
                        list.files(fixtures, recursive = TRUE, full.names = TRUE, all.files = TRUE)))
}

# The files a result reads (HDF5-backed parts anywhere in it).
held_files <- function(obj) {
  if (methods::is(obj, "DelayedArray")) {
    p <- unlist(DelayedArray::seedApply(obj, function(sd) if (methods::is(sd, "HDF5ArraySeed")) sd@filepath))
    return(if (length(p)) normalizePath(p, mustWork = FALSE) else character())
  }
  if (is.list(obj) && !is.data.frame(obj)) unlist(lapply(obj, held_files)) else character()
}

# Runs one call: its value, or the faults of its error, warnings and files.
attempt <- function(op, fun, args) {
  before <- files_now()
  warns <- list()
  value <- tryCatch(withCallingHandlers(do.call(fun, args),
    warning = function(w) { warns[[length(warns) + 1L]] <<- w; invokeRestart("muffleWarning") },
    message = function(m) invokeRestart("muffleMessage")), error = function(e) e)
  f <- character()
  if (inherits(value, "error")) {
    msg <- conditionMessage(value)
    if (!inherits(value, "tarnwick_error")) f <- c(f, paste("error not the package's own:", msg))
    else if (!names_culprit(msg)) f <- c(f, paste("message names no argument or input:", msg))
  }
  for (w in warns) {
    if (!inherits(w, "tarnwick_range_warning") && !is.null(conditionCall(w)))
      f <- c(f, paste("warning from internals:", conditionMessage(w)))
  }
  left <- setdiff(files_now(), c(before, if (!inherits(value, "error")) held_files(value)))
  if (length(left)) f <- c(f, paste("left files:", paste(unique(sub("-[^-/]*$", "-*", basename(left))), collapse = " ")))
  list(value = value, faults = if (length(f)) paste0(op, ": ", f) else character(), failed = inherits(value, "error"),
       warnings = vapply(warns, conditionMessage, ""))
}

bad_number <- function(v) any(!is.finite(v[!is.na(v)])) || any(is.nan(v))

# Impossible values of a fit, given the dense inputs it was made from.
check_fit <- function(fit, reals, disk, lost) {
  f <- character()
  tol <- fit$tol
  if (bad_number(fit$values) || anyNA(fit$values)) f <- c(f, "values not finite")
  else if (!lost && (any(fit$values < 1 - max(tol, 1e-8)) || any(fit$values > fit$lambda_max * (1 + 1e-8))))
    f <- c(f, "values outside [1 - tol, lambda_max]")
  if (anyNA(fit$share) || any(fit$share < 0 | fit$share > 1)) f <- c(f, "shares outside [0, 1]")
  if (anyNA(fit$sigma) || bad_number(fit$sigma)) f <- c(f, "sigma not finite")
  if (anyNA(fit$v) || any(abs(sqrt(colSums(fit$v^2)) - 1) > 1e-8)) f <- c(f, "v columns not of unit length")
  if (is.null(fit$u)) return(f)
  for (i in seq_along(fit$u)) {
    if (methods::is(fit$u[[i]], "DelayedArray") != disk[i])
      f <- c(f, if (disk[i]) "U in memory for an on-disk input" else "U on disk for an in-memory input")
    u <- as.matrix(fit$u[[i]])
    kept <- stats::complete.cases(reals[[i]])
    defined <- colSums(is.na(u[kept, , drop = FALSE])) == 0
    if (any(!defined & colSums(!is.na(u[kept, , drop = FALSE])) > 0)) f <- c(f, "U columns partly NA")
    len <- sqrt(colSums(u[kept, defined, drop = FALSE]^2))
    if (any(len == 0)) f <- c(f, "U columns of zeros (sigma 0)")
    if (any(len > 0 & abs(len - 1) > 1e-6)) f <- c(f, "U columns not of unit length")
  }
  f
}

# The dense inputs in the fit's column order, divided by the fit's scales.
aligned <- function(fit, reals) {
  lapply(seq_along(reals), function(i) {
    r <- reals[[i]]
    if (!is.null(rownames(fit$v)) && setequal(colnames(r), rownames(fit$v))) r <- r[, rownames(fit$v), drop = FALSE]
    r <- r / (fit$scale %||% rep(1, length(reals)))[i]
    # Centred rows rebuild around their means.
    if (isTRUE(fit$center)) r - rowMeans(r) else r
  })
}

close_to <- function(a, b) {
  ok <- is.finite(b)
  size <- max(abs(b[ok]), 0)
  all(is.finite(a[ok])) && max(abs(a[ok] - b[ok]), 0) <= 1e-6 * max(size, .Machine$double.xmin)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- one case --------------------------------------------------------------

draw_case <- function(i) {
  set.seed(seed * 100003 + i)
  list(i = i, inputs = draw_inputs(), settings = draw_settings(), aseed = sample.int(1000, 1))
}

describe_case <- function(cl) {
  show <- function(v) paste(deparse(v, width.cutoff = 500L), collapse = "")
  inp <- cl$inputs
  els <- vapply(inp$els, function(e) sprintf("%s %dx%d", e$kind, nrow(e$real), ncol(e$real)), "")
  s <- cl$settings
  set <- s[!vapply(names(s), function(nm) identical(s[[nm]], pools[[nm]][[1]]), TRUE)]
  sprintf("--only=%d: %s of %s names=%s colnames:%s; %s", cl$i, inp$wrap, paste(els, collapse = ", "),
          show(inp$given), inp$colnaming,
          if (length(set)) paste(names(set), vapply(set, show, ""), sep = "=", collapse = " ") else "defaults")
}

run_case <- function(cl, verbose = FALSE) {
  s <- cl$settings
  inp <- cl$inputs
  case_dir <- file.path(tempdir(), sprintf("sweep-api-u-%d", cl$i))
  start_files <- files_now()
  on.exit(unlink(c(setdiff(files_now(), start_files), case_dir, list.files(fixtures, full.names = TRUE)),
                 recursive = TRUE))
  st <- materialise(s, case_dir)
  bx <- build_x(inp)
  faults <- character()
  calls <- 0L
  run <- function(op, fun, args) {
    r <- attempt(op, fun, args)
    calls <<- calls + 1L
    if (verbose) cat(sprintf("%-28s %s\n", op, if (r$failed) paste("error:", conditionMessage(r$value)) else "ok"))
    faults <<- c(faults, r$faults)
    r
  }
  args <- c(list(x = bx$x, experiments = bx$experiments), st)
  h <- run("hogsvd()", hogsvd, args)
  if (h$failed) return(list(faults = faults, calls = calls))
  fit <- h$value
  if (!valid_settings(s)) faults <- c(faults, "hogsvd(): accepted settings its own checks refuse")
  # The inputs the fit was made of, dense, in its order.
  chosen <- if (inp$wrap == "mae") match(names(fit$rows), inp$given) else seq_len(inp$N)
  second <- identical(s$assay, 2L) || identical(s$assay, "logcounts")
  reals <- lapply(inp$els[chosen], function(e) if (e$as == "se" && second) 2 * e$real else e$real)
  disk <- vapply(inp$els[chosen], function(e) e$as %in% c("delayed", "h5"), TRUE)
  # The classic route says when its values leave their range.
  lost <- any(grepl("lost accuracy", h$warnings))
  faults <- c(faults, sprintf("hogsvd(): %s", check_fit(fit, reals, disk, lost)))
  # Refused with the package's own error (another one is a fault already).
  # An argument the sweep passed on as drawn (u_dir, block_rows) may be
  # refused, as may data whose replicates lack the rank assess() needs (its
  # rank error says so).
  refused <- function(op, r) if (r$failed && inherits(r$value, "tarnwick_error") &&
                                 !inherits(r$value, c("tarnwick_rank_error", "tarnwick_accuracy_error")) &&
                                 (!inherits(r$value, "tarnwick_argument_error") ||
                                    grepl("^[^`]*`(x|newdata|object)`", conditionMessage(r$value))))
    faults <<- c(faults, paste0(op, ": refused the fitted data: ", conditionMessage(r$value)))
  png(nullfile())
  on.exit(grDevices::dev.off(), add = TRUE)
  run("print(fit)", function(o) capture.output(print(o)), list(fit))
  run("print(summary(fit))", function(o) capture.output(print(summary(o))), list(fit))
  d <- run("as.data.frame(fit)", as.data.frame, list(fit))
  if (!d$failed && (bad_number(d$value$share) || any(d$value$share < 0 | d$value$share > 1, na.rm = TRUE)))
    faults <- c(faults, "as.data.frame(fit): shares outside [0, 1]")
  for (type in c("shares", "values", "patterns", "features")) {
    pa <- list(fit, type = type, components = pick(list(NULL, 1, seq_len(min(3, inp$n)))),
               input = pick(list(1L, min(2L, length(fit$rows)))), top = pick(list(20L, 3L)),
               legend = pick(list(TRUE, FALSE, NA, "x"), c(4, 2, .2, .2)))
    if (runif(1) < 0.03) pa$type <- pick(list(1, c("shares", "values"), "nope"))
    run(sprintf("plot(fit, %s)", paste(names(pa)[-1], vapply(pa[-1], deparse1, ""), sep = " = ", collapse = ", ")),
        plot, pa)
  }
  x_fit <- bx$x
  if (isTRUE(st$u)) {
    r <- run("reconstruct(fit)", reconstruct, list(fit))
    refused("reconstruct(fit)", r)
    # Rows left out for missing values come back as NA; the others must match.
    same <- function(a, b) { k <- stats::complete.cases(b); close_to(a[k, , drop = FALSE], b[k, , drop = FALSE]) }
    if (!r$failed && !all(mapply(same, r$value, aligned(fit, reals))))
      faults <- c(faults, "reconstruct(fit): far from the input")
    a <- run("add_to_rowdata(fit, x)", add_to_rowdata, list(fit, x_fit))
    refused("add_to_rowdata(fit, x)", a)
  }
  j <- sample.int(length(fit$rows), 1)
  newdata <- if (inp$wrap == "mae") MultiAssayExperiment::experiments(bx$x)[[names(fit$rows)[j]]] else as.list(bx$x)[[j]]
  p <- run("project(fit, x[[i]])", project, list(fit, newdata, assay = st$assay,
           na = if (isTRUE(fit$omitted[j] > 0)) "omit" else "fail", block_rows = st$block_rows,
           BPPARAM = st$BPPARAM, u_dir = st$u_dir))
  refused("project(fit, x[[i]])", p)
  if (!p$failed) {
    run("print(projection)", function(o) capture.output(print(o)), list(p$value))
    if (!close_to(p$value$sigma, fit$sigma[j, ])) faults <- c(faults, "project(fit, x[[i]]): sigma other than the fit's")
    if (isTRUE(st$u)) {
      keep <- fit$sigma[j, ] > 1e-8 * max(fit$sigma[j, ])
      if (!close_to(as.matrix(p$value$u)[, keep], as.matrix(fit$u[[j]])[, keep]))
        faults <- c(faults, "project(fit, x[[i]]): U other than the fit's")
    }
  }
  as_ <- run("assess(fit, x)", assess, list(fit, x_fit, B = pkg$assess_min_replicates,
             null = pkg$assess_min_replicates, seed = cl$aseed,
             assay = st$assay, BPPARAM = if (runif(1) < 0.8) NULL else st$BPPARAM, progress = FALSE))
  refused("assess(fit, x)", as_)
  if (!as_$failed) {
    a <- as_$value
    run("print(assessment)", function(o) capture.output(print(o)), list(a))
    run("print(summary(assessment))", function(o) capture.output(print(summary(o))), list(a))
    run("plot(assessment)", plot, list(a))
    ad <- run("as.data.frame(assessment)", as.data.frame, list(a))
    if (!ad$failed) {
      v <- ad$value
      shares <- unlist(v[grep("^share", names(v))])
      lams <- unlist(v[c("lambda", "lambda_lower", "lambda_upper", "null_lower", "null_upper")])
      if (any(shares < 0 | shares > 1, na.rm = TRUE) || bad_number(shares)) faults <- c(faults, "assess(): shares outside [0, 1]")
      if (!lost && any(lams < 1 - max(fit$tol, 1e-8), na.rm = TRUE)) faults <- c(faults, "assess(): lambda or its bounds below 1 - tol")
      if (bad_number(lams) || (!lost && any(lams > fit$lambda_max * (1 + 1e-8), na.rm = TRUE)))
        faults <- c(faults, "assess(): lambda or its bounds above lambda_max or not finite")
    }
  }
  list(faults = faults, calls = calls)
}

# ---- run -------------------------------------------------------------------

if (!is.na(only)) {
  cl <- draw_case(only)
  cat(describe_case(cl), "\n")
  out <- run_case(cl, verbose = TRUE)
  cat(if (length(out$faults)) paste("fault:", out$faults) else "no fault", sep = "\n")
  quit(status = 0)
}

# A worker runs cases from --first on and writes, for each, a line when it
# starts (so that the parent sees it busy), one per fault and one when done.
if ("--worker" %in% args) {
  con <- file(opt("out", ""), "a")
  sink(file(nullfile(), "w"), type = "message")  # progress lines, workers' start-up
  for (i in seq.int(as.integer(opt("first", 1)), n_cases)) {
    writeLines(sprintf("%d\tSTART", i), con)
    flush(con)
    out <- tryCatch(run_case(draw_case(i)), error = function(e) {
      list(faults = paste("case: the sweep's own check failed:", conditionMessage(e)), calls = NA)
    })
    writeLines(c(sprintf("%d\tFAULT\t%s", i, gsub("[\t\n]", " ", unique(out$faults))),
                 sprintf("%d\tDONE\t%d", i, out$calls)), con)
    flush(con)
  }
  quit(status = 0)
}

# Runs the cases in worker processes: one that crashes, or is silent for
# --timeout seconds (a hang, then killed), is followed by a new one from the
# next case.
run_workers <- function(out) {
  file.create(out)
  first <- 1L
  said <- Sys.time()
  while (first <= n_cases) {
    proc <- processx::process$new(file.path(R.home("bin"), "Rscript"),
      c(script, "--worker", sprintf("--calls=%d", n_cases), sprintf("--seed=%d", seed),
        sprintf("--first=%d", first), sprintf("--out=%s", out)), stdout = NULL, stderr = NULL)
    size <- -1
    quiet_since <- Sys.time()
    while (proc$is_alive() && difftime(Sys.time(), quiet_since, units = "secs") < timeout) {
      Sys.sleep(0.2)
      if (file.size(out) %in% size) next
      size <- file.size(out)
      quiet_since <- Sys.time()
      if (difftime(Sys.time(), said, units = "secs") > 60) {
        cat(sprintf("api sweep: %d of %d cases done\n", sum(grepl("\tDONE\t", readLines(out))), n_cases))
        said <- Sys.time()
      }
    }
    hang <- proc$is_alive()
    if (hang) proc$kill()
    log <- strsplit(readLines(out), "\t")
    done <- as.integer(vapply(Filter(function(l) l[2] == "DONE", log), `[`, "", 1))
    # A worker takes the cases in turn: the first not done is the one it was on.
    open <- setdiff(seq.int(first, n_cases), done)[1]
    if (is.na(open)) break
    cat(sprintf("%d\tFAULT\tcase: %s\n%d\tDONE\tNA\n", open, if (hang)
      sprintf("hang (silent for %g s, killed)", timeout) else "crash (the worker died)", open),
      file = out, append = TRUE)
    first <- open + 1L
  }
  log <- strsplit(readLines(out), "\t")
  list(faults = Filter(function(l) l[2] == "FAULT", log), done = Filter(function(l) l[2] == "DONE", log))
}

started <- Sys.time()
res <- run_workers(tempfile("sweep-api-", fileext = ".tsv"))
classes <- new.env()
for (l in res$faults) {
  # A class is the call and what went wrong; plot()'s drawn arguments left out.
  key <- sub("^plot\\(fit, .*?\\): ", "plot(fit): ", l[3], perl = TRUE)
  key <- substr(gsub("[-+]?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?", "#", gsub("\"[^\"]*\"", "\"..\"", key)), 1, 160)
  hit <- classes[[key]] %||% list(count = 0L, first = l[3], repro = describe_case(draw_case(as.integer(l[1]))))
  hit$count <- hit$count + 1L
  hit$cases <- unique(c(hit$cases, as.integer(l[1])))
  classes[[key]] <- hit
}
total_calls <- sum(suppressWarnings(as.integer(vapply(res$done, `[`, "", 3))), na.rm = TRUE)  # NA: crash, hang
faulty_cases <- length(unique(vapply(res$faults, `[`, "", 1)))
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf("API sweep: seed %d, OMP_NUM_THREADS=%s, %d hogsvd() calls and %d calls in all in %.0f s; %d cases faulty, %d fault classes\n",
            seed, Sys.getenv("OMP_NUM_THREADS", "(default)"), n_cases, total_calls, seconds, faulty_cases,
            length(ls(classes))))
keys <- ls(classes)
counts <- vapply(keys, function(k) classes[[k]]$count, 0L)
for (k in keys[order(-counts)]) {
  cat(sprintf("\n%5d  %s\n       e.g. %s\n       %s\n       cases %s\n", classes[[k]]$count, k,
              substr(classes[[k]]$first, 1, 300), classes[[k]]$repro,
              paste(head(classes[[k]]$cases, 12), collapse = " ")))
}
cat(sprintf("api sweep: %d fault classes\n", length(keys)))
