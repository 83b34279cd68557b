# Bad-input sweep of tarnwick::hogsvd() and project().
#
# Thousands of calls in one R process, each with a randomly drawn list of
# inputs (base, integer, 'Matrix', DelayedArray, HDF5Array and
# SummarizedExperiment matrices, and things that are not matrices at all; 0 to
# 50 of them) and randomly drawn settings, valid or not. A model of the
# documented behaviour says for each call whether it must succeed, must fail
# (and what the message must name), or may do either. Then:
#   - a result must be well formed (see check_fit()) and rebuild its inputs,
#     both through reconstruct() and through project() of each input;
#   - an error must be an R error whose message names the argument or the
#     input (see names_culprit()), and, when the model knows the fault, that
#     argument or input;
#   - the only warnings allowed are the classic route's own ones (complex
#     eigenvalues, eigenvalues out of range: then they may be) and the one
#     about entries of S beyond the range of doubles (then only they may be
#     infinite);
#   - no call may take more than --max-seconds (a hang);
#   - R's heap must stay flat after a warm-up, and heap and resident size must
#     stay flat while one set of calls is repeated.
# A crash ends the process: the log (written as the calls run) then ends just
# before the call that crashed, which --only replays.
#
# Run, with the package installed in a library on R_LIBS:
#   OMP_NUM_THREADS=8 R_LIBS=/tmp/lib Rscript tools/sweep-hogsvd.R
#   options: --calls=N (2000)   --rounds=N (10, repetitions of 80 calls)
#            --seed=N (1)       --log=FILE (one outcome per line, to compare
#                                           runs with different thread counts)
#            --quick (400 calls, 3 rounds)
#            --no-rss (no resident-size check: under a sanitizer, whose
#                      quarantine keeps freed memory resident)
#            --only=I (replay call I of this seed, print it and its checks;
#                      --save=FILE also saves its arguments with saveRDS())
#            --max-seconds=S (30, the longest a call may take)
#            --violations=FILE (every violation, one a line; the summary
#                               shows the first 40)
# Exit status 1 on any violation, 0 otherwise; a summary table is printed.

# This file, named by Rscript as --file=PATH and by R -f PATH (valgrind.sh) as two arguments.
script <- sub("(?s)^.*?(?:--file=|\n-f\n)([^\n]*).*$", "\\1", paste(commandArgs(FALSE), collapse = "\n"), perl = TRUE)
source(file.path(dirname(normalizePath(script)), "sweep-setup.R"))
n_calls <- as.integer(opt("calls", if (quick) 400 else 2000))
n_rounds <- as.integer(opt("rounds", if (quick) 3 else 10))
seed <- as.integer(opt("seed", 1))
log_file <- opt("log", "")
only <- as.integer(opt("only", NA))
save_file <- opt("save", "")
max_seconds <- as.numeric(opt("max-seconds", 30))
violations_file <- opt("violations", "")

have <- function(pkg) suppressWarnings(requireNamespace(pkg, quietly = TRUE))
has_matrix <- have("Matrix")
has_delayed <- have("DelayedArray")
has_h5 <- has_delayed && have("HDF5Array")
has_se <- have("SummarizedExperiment")
has_bp <- have("BiocParallel")
if (has_matrix) suppressPackageStartupMessages(library(Matrix))

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
heap_mb <- function() sum(gc()[, 2])

# ---- inputs ----------------------------------------------------------------

# Dense contents of one input, n columns. `deficient`: rank < n by
# construction (so weight = 0 must be refused); `risky`: the numerics may
# legitimately fail (extreme or far-apart magnitudes, near-dependent columns).
content <- function(n, rows = NULL, kind = NULL) {
  if (is.null(rows)) {
    rows <- sample(c(0, 1, n - 1, n, n + 1, 2 * n, 2 * n + 1, 3 * n, 5 * n, 40, 150), 1,
                   prob = c(1, 1, 2, 4, 4, 4, 4, 6, 4, 3, 1))
    rows <- max(0, rows)
  }
  if (is.null(kind)) {
    kind <- sample(c("gauss", "integerish", "sparse", "dupcol", "zerocol", "zero", "lowrank",
                     "near", "scaled", "colscaled", "colwild", "na", "nan", "inf", "minf"), 1,
                   prob = c(30, 4, 4, 2, 1, 1, 2, 1, 4, 1.5, 1, 1, 0.7, 0.7, 0.5))
  }
  if (n == 0) kind <- "gauss"
  m <- matrix(rnorm(rows * n), rows, n)
  risky <- FALSE
  nonfinite <- FALSE
  switch(kind,
    integerish = { m[] <- round(3 * m) },
    sparse = { m[abs(m) < 1.2] <- 0; k <- seq_len(min(rows, n)); m[cbind(k, k)] <- 1 },
    dupcol = if (n > 1) m[, n] <- m[, 1] else m[] <- 0,
    zerocol = m[, sample.int(n, 1)] <- 0,
    zero = m[] <- 0,
    lowrank = { r <- sample(0:max(0, n - 1), 1); m <- matrix(rnorm(rows * r), rows, r) %*% matrix(rnorm(r * n), r, n) },
    near = { if (n > 1) m[, n] <- m[, 1] + 1e-9 * rnorm(rows); risky <- TRUE },
    scaled = { m <- m * 10^sample(c(-300, -200, -155, -100, -20, 20, 100, 155, 200, 300), 1); risky <- TRUE },
    colscaled = { m <- m * rep(10^runif(n, -8, 16), each = rows); risky <- TRUE },
    colwild = { m <- m * rep(10^runif(n, -150, 150), each = rows); risky <- TRUE },
    na = , nan = , inf = , minf = if (length(m)) {
      m[sample.int(length(m), 1)] <- switch(kind, na = NA, nan = NaN, inf = Inf, minf = -Inf)
      nonfinite <- TRUE
    }
  )
  deficient <- rows < n || kind %in% c("dupcol", "zerocol", "zero") ||
    (kind == "lowrank" && n > 0)
  list(m = m, kind = kind, deficient = deficient, risky = risky, nonfinite = nonfinite)
}

# Inputs with planted shares G (N x n, columns summing to 1, ties on purpose)
# over a right factor R of condition about `cond`: D_i = Q_i diag(sqrt(g_i)) Y'R.
planted <- function(G, rows, cond) {
  n <- ncol(G)
  R <- diag(n) + matrix(rnorm(n * n, sd = 0.3), n)
  R <- R %*% diag(10^seq(0, log10(cond), length.out = n), n)
  Y <- qr.Q(qr(matrix(rnorm(n * n), n)))
  lapply(seq_len(nrow(G)), function(i) {
    Qi <- qr.Q(qr(matrix(rnorm(rows[i] * n), rows[i])))
    Qi %*% diag(sqrt(G[i, ]), n) %*% t(Y) %*% R
  })
}

planted_shares <- function(N, n) {
  tie <- runif(N) + 0.05
  cols <- lapply(seq_len(n), function(k) {
    switch(sample(c("common", "tie", "isolated", "mixed"), 1, prob = c(3, 3, 1, 3)),
      common = rep(1 / N, N),
      tie = tie / sum(tie),  # the same shares each time: a repeated eigenvalue
      isolated = replace(rep(0, N), sample.int(N, 1), 1),
      mixed = { g <- runif(N) + 0.05; g / sum(g) })
  })
  do.call(cbind, cols)
}

h5_dir <- file.path(tempdir(), "sweep-h5")
dir.create(h5_dir, showWarnings = FALSE)
h5_count <- 0L

# How an input is stored: the object passed, and the double matrix it holds.
store <- function(m, as) {
  switch(as,
    double = m,
    integer = { if (all(m == round(m)) && all(abs(m) < 1e9)) storage.mode(m) <- "integer"; m },
    # General first: Matrix's own coercion of a base matrix tests symmetry
    # with an absolute tolerance, so an input of tiny entries came out
    # symmetrised and no longer matched the numbers it was checked against.
    dgC = as(as(m, "generalMatrix"), "CsparseMatrix"),
    dge = as(as(m, "generalMatrix"), "unpackedMatrix"),
    dgT = as(as(m, "generalMatrix"), "TsparseMatrix"),
    delayed = DelayedArray::DelayedArray(m),
    delayed_op = DelayedArray::DelayedArray(m) * 1,
    h5 = {
      h5_count <<- h5_count + 1L
      HDF5Array::writeHDF5Array(m, file.path(h5_dir, sprintf("m%d.h5", h5_count)), name = "x")
    }
  )
}

# One element of `x`, for n columns: list(value = the object, real = the dense
# double matrix it holds for assay `assay` (NULL if it is not accepted), ...).
draw_element <- function(n, assay, shared = NULL) {
  bad <- runif(1) < 0.04
  if (bad) {
    k <- sample(c("logical", "complex", "character", "raw", "df", "vector", "null", "array3",
                  "listmat", "lgl_delayed", "fun"), 1)
    value <- switch(k,
      logical = matrix(TRUE, n + 1, n), complex = matrix(1i, n + 1, n),
      character = matrix("1", n + 1, n), raw = matrix(as.raw(1), n + 1, n),
      df = as.data.frame(diag(n)), vector = rnorm(n), null = NULL, array3 = array(1, c(2, n, 2)),
      listmat = matrix(as.list(seq_len(n * 2)), 2, n),
      lgl_delayed = if (has_delayed) DelayedArray::DelayedArray(matrix(TRUE, n + 1, n)) else NULL,
      fun = function() 1)
    return(list(value = value, real = NULL, kind = paste0("bad_", k), refused = TRUE))
  }
  ct <- shared %||% content(n)
  kinds <- c("double", "integer", if (has_matrix) c("dgC", "dge", "dgT"),
             if (has_delayed) c("delayed", "delayed_op"), if (has_h5) "h5")
  prob <- c(double = 40, integer = 4, dgC = 6, dge = 2, dgT = 2, delayed = 4, delayed_op = 2,
            h5 = 0.6)[kinds]
  as <- sample(kinds, 1, prob = prob)
  if (as == "h5" && (nrow(ct$m) == 0 || ct$nonfinite)) as <- "double"
  value <- store(ct$m, as)
  real <- ct$m
  if (has_se && runif(1) < 0.08) {
    other <- ct$m * 2
    value <- SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = value, logcounts = other))
    as <- paste0("se_", as)
    # The assay chosen: the first or the second, or none.
    real <- if (identical(assay, 1L) || identical(assay, 1) || identical(assay, "counts")) {
      ct$m
    } else if (identical(assay, 2L) || identical(assay, "logcounts")) {
      other
    } else {
      NULL
    }
    if (is.null(real)) {
      return(list(value = value, real = NULL, kind = as, refused = TRUE, no_assay = TRUE))
    }
  }
  if (as == "integer" && runif(1) < 0.3) as <- "double"
  list(value = value, real = real, kind = paste(as, ct$kind), refused = FALSE,
       deficient = ct$deficient, risky = ct$risky, nonfinite = ct$nonfinite)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

odd_names <- c("my data", "1st", "a-b", "_x", "\u00e4\u00f6", "`tick`", "x y z", "NA", ".", "TRUE",
               "\u540d", "if")

# Names for the list: none, plain, odd, partly empty or NA, duplicated.
draw_names <- function(N) {
  k <- sample(c("none", "plain", "odd", "partial", "na", "dup", "clash"), 1,
              prob = c(5, 3, 2, 1, 1, 0.6, 0.4))
  switch(k,
    none = NULL,
    plain = paste0("set", seq_len(N)),
    odd = make.unique(sample(odd_names, N, replace = TRUE), sep = " "),
    partial = replace(paste0("g", seq_len(N)), sample.int(N, max(1, N %/% 2)), ""),
    na = replace(paste0("g", seq_len(N)), sample.int(N, 1), NA),
    dup = { nm <- paste0("g", seq_len(N)); if (N > 1) nm[N] <- nm[1]; nm },
    clash = { nm <- rep("", N); nm[1] <- sprintf("D%d", min(N, 2)); nm })  # "D2" and unnamed 2nd
}

# The labels hogsvd() gives: names, or "D<i>" where missing or empty.
labels_of <- function(given, N) {
  lab <- if (is.null(given)) character(N) else given
  miss <- is.na(lab) | !nzchar(lab)
  lab[miss] <- paste0("D", seq_len(N))[miss]
  lab
}

# Column names of the inputs: none, the same, permuted, or broken.
draw_colnames <- function(N, n) {
  k <- sample(c("none", "same", "permuted", "first_only", "dup", "na", "different"), 1,
              prob = c(6, 2, 3, 1, 0.5, 0.5, 0.5))
  base <- sprintf("s%d", seq_len(n))
  perm <- function() base[sample.int(n)]
  lapply(seq_len(N), function(i) switch(k,
    none = NULL, same = base, permuted = if (i == 1) base else perm(),
    first_only = if (i == 1) base else NULL,
    dup = { b <- perm(); if (n > 1) b[n] <- b[1]; b },
    na = replace(perm(), 1, NA),
    different = if (i == 1) base else sprintf("t%d", seq_len(n))))
}

# Columns are lined up by name when every input names them with the same set
# of distinct names (hogsvd()'s documented rule), else by position.
by_name <- function(cn) {
  first <- cn[[1]]
  !is.null(first) && !anyNA(first) && !anyDuplicated(first) &&
    all(vapply(cn, function(nm) !is.null(nm) && length(nm) == length(first) &&
                 !anyDuplicated(nm) && setequal(nm, first), TRUE))
}
align <- function(reals, cn) {
  first <- cn[[1]]
  if (!by_name(cn)) return(reals)
  Map(function(r, nm) r[, match(first, nm), drop = FALSE], reals, cn)
}

# ---- settings --------------------------------------------------------------

draw_setting <- function(name) {
  switch(name,
    tol = sample(list(1e-6, 1e-6, 1e-6, 0, 1e-10, 1e-3, 0.1, 0.4999999, 1L, 0.5, 0.6, -1e-300,
                      -1, NA_real_, NaN, Inf, matrix(1e-6), c(1e-6, 1e-3), "1e-6", TRUE, NULL,
                      numeric()), 1,
                 prob = c(30, 20, 10, rep(2, 5), rep(1, 14)))[[1]],
    weight = sample(list(0, 0, 0, 1, 1, 0.1, 1e-300, 1e-12, 1e-6, 1e-3, 10, 1e6, 1e12, 1e300,
                         .Machine$double.xmax, 2L, -1e-300, -1, NA_real_, Inf, -Inf, matrix(1),
                         c(0, 1), "1", FALSE, NULL), 1,
                    prob = c(20, 10, 5, 10, 5, 5, rep(1.5, 10), rep(1, 10)))[[1]],
    method = sample(list("orthogonal", "gram", c("orthogonal", "gram"), "gr", "svd", NA_character_,
                         character(), 1), 1, prob = c(12, 10, 6, 0.5, 0.5, 0.5, 0.5, 0.5))[[1]],
    u = sample(list(TRUE, FALSE, NA, 1, "yes", c(TRUE, FALSE)), 1, prob = c(20, 10, 0.5, 0.5, 0.5, 0.5))[[1]],
    assay = sample(list(1L, 1, 2L, "counts", "logcounts", 3L, "none", 0, -1, 1.5, NA, c(1, 2), "",
                        NULL), 1, prob = c(30, 3, 3, 3, 3, 1, 1, rep(0.3, 7)))[[1]],
    block_rows = sample(list(NULL, NULL, 1, 2, 3, 7, 16, 1e9, 0, -5, 2.5, Inf, NA, "10", c(4, 5)), 1,
                        prob = c(20, 10, 2, 2, 2, 2, 2, 1, rep(0.3, 7)))[[1]],
    BPPARAM = sample(list(NULL, "serial", "multicore", "bad", 2), 1,
                     prob = c(60, if (has_bp) c(1.5, 0.3) else c(0, 0), 0.3, 0.3))[[1]],
    progress = sample(list(FALSE, TRUE, NA, "no"), 1, prob = c(30, 2, 0.3, 0.3))[[1]]
  )
}

# Whether the package's own checks accept setting `name` = v, the others at
# their defaults (assay through check_assay(), the rest through
# hogsvd_settings() on a small in-memory pair), so that the sweep keeps no
# copy of the rules.
valid_setting <- function(name, v) {
  pkg <- asNamespace("tarnwick")
  ok <- function(expr) !inherits(tryCatch(expr, error = function(e) e), "error")
  if (name == "assay") return(ok(pkg$check_assay(v)))
  s <- list(tol = sqrt(.Machine$double.eps), weight = 0, method = "orthogonal", u = TRUE,
            block_rows = NULL, BPPARAM = NULL, progress = FALSE)
  s[name] <- list(if (name == "BPPARAM") bp_object(v) else v)
  probe <- pkg$check_inputs(list(diag(2), diag(2)), 1L)
  ok(with(s, pkg$hogsvd_settings(tol, weight, method, u, block_rows, BPPARAM, progress, "none", probe)))
}

bp_object <- function(v) {
  if (identical(v, "serial")) BiocParallel::SerialParam()
  else if (identical(v, "multicore")) BiocParallel::MulticoreParam(2)
  else v
}

# ---- one call --------------------------------------------------------------

# Column-equilibrated condition number of the stacked inputs: the factor by
# which rounding in the QR of the stack is amplified in a rebuild.
stack_condition <- function(reals) {
  A <- do.call(rbind, reals)
  if (nrow(A) < ncol(A)) return(Inf)
  top <- apply(abs(A), 2, max)
  if (any(top == 0)) return(Inf)
  A <- A / rep(top, each = nrow(A))
  A <- A / rep(sqrt(colSums(A^2)), each = nrow(A))
  d <- svd(A, nu = 0, nv = 0)$d
  if (d[length(d)] == 0) Inf else d[1] / d[length(d)]
}

draw_call <- function() {
  settings <- lapply(setNames(nm = c("tol", "weight", "method", "u", "assay", "block_rows",
                                     "BPPARAM", "progress")), draw_setting)
  # Mostly valid settings, so that most calls get to the numerics.
  for (nm in names(settings)) {
    if (!valid_setting(nm, settings[[nm]]) && runif(1) < 0.6) {
      settings[nm] <- list(switch(nm, tol = 1e-6, weight = 0, method = "orthogonal", u = TRUE,
                                  assay = 1L, block_rows = NULL, BPPARAM = NULL, progress = FALSE))
    }
  }
  N <- sample(c(0, 1, 2, 3, 4, 5, 6, 8, 10, 15, 20, 30, 50), 1,
              prob = c(0.3, 0.7, 14, 12, 8, 6, 5, 4, 3, 2, 1.5, 1, 0.8))
  n <- sample(c(0:8, 10, 12), 1, prob = c(0.3, 3, 4, 5, 5, 4, 3, 3, 3, 2, 1))
  common_gap <- FALSE
  family <- if (N >= 2 && n >= 1 && runif(1) < 0.12) "planted" else "random"
  assay <- settings$assay
  if (family == "planted") {
    G <- planted_shares(N, n)
    rows <- sample(c(n, n + 2, 3 * n, 40), N, replace = TRUE)
    D <- planted(G, rows, cond = 10^runif(1, 0, 4))
    els <- lapply(seq_len(N), function(i) {
      e <- draw_element(n, assay, shared = list(m = D[[i]], kind = "planted", deficient = FALSE,
                                                risky = FALSE, nonfinite = FALSE))
      if (!e$refused) e$deficient <- any(G[i, ] == 0)  # a zero share: rank < n
      e
    })
  } else {
    # Now and then every input lacks the same direction: the stack has rank < n.
    common_gap <- n > 1 && runif(1) < 0.04
    els <- lapply(seq_len(N), function(i) {
      e <- draw_element(n, assay)
      if (common_gap && !e$refused) {
        e$real[, n] <- e$real[, 1]
        e$value <- e$real
        e$kind <- paste(e$kind, "gap")
        e$deficient <- TRUE
        e$nonfinite <- !all(is.finite(e$real))
      }
      e
    })
    if (N > 1 && runif(1) < 0.05) {
      # One input with another number of columns.
      j <- sample(2:N, 1)
      els[[j]] <- draw_element(sample(setdiff(0:6, n), 1), assay)
      els[[j]]$wrong_cols <- TRUE
    }
  }
  given <- if (N) draw_names(N) else NULL
  cn <- if (N && n) draw_colnames(N, n) else vector("list", N)
  values <- lapply(seq_len(N), function(i) {
    v <- els[[i]]$value
    nm <- cn[[i]]
    if (!is.null(nm) && !els[[i]]$refused && !isTRUE(els[[i]]$wrong_cols)) {
      # Some kinds refuse some names (a SummarizedExperiment, NA ones).
      named <- tryCatch({ colnames(v) <- nm; v }, error = function(e) NULL)
      if (is.null(named)) cn[i] <<- list(NULL) else v <- named
    }
    if (!els[[i]]$refused && runif(1) < 0.1 && nrow(els[[i]]$real) > 0 && !isS4(v))
      rownames(v) <- sprintf("r%d", seq_len(nrow(v)))
    v
  })
  for (i in seq_len(N)) if (isTRUE(els[[i]]$wrong_cols)) cn[i] <- list(NULL)
  names(values) <- given
  wrap <- sample(c("list", "pairlist", "List", "not_list"), 1, prob = c(92, 3, if (has_se) 3 else 0, 2))
  if (wrap == "List" && N == 0) wrap <- "list"
  x <- switch(wrap,
    list = values,
    List = S4Vectors::SimpleList(values),
    pairlist = if (N) as.pairlist(values) else values,
    not_list = sample(list(if (N) values[[1]] else NULL, data.frame(a = 1:3), "x", 1:4,
                           new.env(), if (has_matrix) Matrix::Diagonal(3) else diag(3)), 1)[[1]])
  if (wrap == "pairlist") given <- names(x)  # as.pairlist() makes NA names "NA"
  list(x = x, wrap = wrap, els = els, given = given, cn = cn, N = N, n = n, family = family,
       settings = settings, gap = family == "random" && common_gap)
}

# What the documented behaviour allows for a call: "fail" (with the tokens a
# message may name), "ok", or "either".
predict <- function(cl) {
  s <- cl$settings
  faults <- character()
  bad_args <- names(s)[!vapply(names(s), function(nm) valid_setting(nm, s[[nm]]), TRUE)]
  faults <- c(faults, sprintf("`%s`", bad_args))
  if (cl$wrap == "not_list" || cl$N < 2) faults <- c(faults, "`x`")
  structural <- length(faults) > 0
  els <- cl$els
  labels <- labels_of(cl$given, cl$N)
  if (cl$wrap != "not_list" && cl$N >= 2) {
    for (i in seq_along(els)) {
      e <- els[[i]]
      if (e$refused || isTRUE(e$wrong_cols) || isTRUE(e$nonfinite)) faults <- c(faults, sprintf("element %d", i))
    }
    if (cl$n == 0) faults <- c(faults, "`x`")
    if (anyDuplicated(labels)) faults <- c(faults, "`x`")
  }
  if (length(faults)) return(list(expect = "fail", tokens = unique(faults)))
  weight <- s$weight
  deficient <- vapply(els, function(e) isTRUE(e$deficient), TRUE)
  reals <- align(lapply(els, `[[`, "real"), cl$cn)
  kappa_s <- stack_condition(reals)
  if (weight == 0 && any(deficient)) {
    # Magnitudes beyond what doubles hold side by side are checked before the
    # ranks: the smallest input is then named instead (2^10 of slack for the
    # reduction's growth of an input's largest entry).
    norms <- vapply(reals, function(r) if (length(r)) max(abs(r)) else 0, 0)
    far <- which(norms > 0 & norms < max(norms) * 2^-990)
    far <- far[which.min(norms[far])]
    return(list(expect = "fail", tokens = sprintf("element %d", c(which(deficient), far)), kappa = kappa_s))
  }
  if (weight > 0 && (sum(vapply(reals, nrow, 0)) < cl$n || (isTRUE(cl$gap) && !by_name(cl$cn)))) {
    return(list(expect = "fail", tokens = c("inputs", "`weight`"), kappa = kappa_s))
  }
  risky <- any(vapply(els, function(e) isTRUE(e$risky), TRUE))
  norms <- vapply(reals, function(r) if (length(r)) max(abs(r)) else 0, 0)
  nz <- norms[norms > 0]
  spread <- if (length(nz)) max(nz) / min(nz) else 1
  each_ok <- weight > 0 || all(vapply(reals, function(r) {
    nrow(r) >= ncol(r) && stack_condition(list(r)) <= 1e6
  }, TRUE))
  moderate_weight <- weight == 0 || (weight >= 1e-6 && weight <= 1e6)
  ok <- !risky && is.finite(kappa_s) && kappa_s <= 1e6 && spread <= 1e8 && each_ok &&
    moderate_weight && length(nz) > 0
  list(expect = if (ok) "ok" else "either", tokens = character(), kappa = kappa_s)
}

# The rule for messages: an error names the argument or the input when its
# message contains "`x`", "element <i>", an argument of hogsvd() or
# project() in backticks, or the word "inputs" (for the stacked inputs as a
# whole, e.g. their joint rank).
culprit_pattern <- paste0("`x`|element [0-9]+|`(tol|weight|method|u|assay|block_rows|BPPARAM|",
                          "progress|object|newdata|which)`|\\binputs\\b")
names_culprit <- function(msg) grepl(culprit_pattern, msg, perl = TRUE)
names_token <- function(msg, tokens) {
  any(vapply(tokens, function(t) {
    if (startsWith(t, "element ")) grepl(paste0(t, "(?![0-9])"), msg, perl = TRUE)
    else grepl(t, msg, fixed = !identical(t, "inputs"))
  }, TRUE))
}
own_warning <- "^S has eigenvalues with non-negligible imaginary parts|^The eigenvalues of S range from .* `method = \"gram\"` lost accuracy"
s_range_warning <- "^[0-9]+ of the [0-9]+ entries of `S` exceed the largest double"

run_call <- function(fun, arglist) {
  warnings <- character()
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = max_seconds * 4, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  r <- tryCatch(withCallingHandlers(do.call(fun, arglist),
                                    warning = function(w) {
                                      warnings[length(warnings) + 1L] <<- conditionMessage(w)
                                      invokeRestart("muffleWarning")
                                    }, message = function(m) invokeRestart("muffleMessage")),
                error = function(e) e)
  setTimeLimit(elapsed = Inf)
  list(value = r, warnings = warnings, seconds = proc.time()[["elapsed"]] - started)
}

hogsvd_args <- function(cl) {
  s <- cl$settings
  s$BPPARAM <- bp_object(s$BPPARAM)
  c(list(x = cl$x), s)
}

col_len <- function(X) {
  top <- if (nrow(X)) apply(abs(X), 2L, max) else rep(0, ncol(X))
  top[top == 0] <- 1
  top * sqrt(colSums((X / rep(top, each = nrow(X)))^2))
}
rel_err <- function(a, b, terms = 0) {
  if (length(b) == 0) return(if (length(a) == 0) 0 else Inf)
  scale <- max(abs(b), terms)
  if (scale == 0) return(if (max(abs(a)) == 0) 0 else Inf)
  max(abs(a - b)) / scale
}

# The largest entry of |U_i| Sigma_i |V|': rebuilding D_i sums terms this
# large, so rounding is relative to it where they cancel (a basis V far from
# orthogonal, as inputs with columns on scales far apart give).
term_size <- function(fit, i) {
  if (is.null(fit$u) || !length(fit$u[[i]])) return(0)
  def <- fit$u_defined[i, ]
  max(abs(as.matrix(fit$u[[i]])[, def, drop = FALSE]) %*% (fit$sigma[i, def] * t(abs(fit$v[, def, drop = FALSE]))))
}

# Returns the problems of a result (character(0) when it is well formed).
check_fit <- function(fit, cl, pred, warnings = character()) {
  p <- character()
  bad <- function(what) p[length(p) + 1L] <<- what
  n <- cl$n
  N <- cl$N
  labels <- labels_of(cl$given, N)
  if (!inherits(fit, "hogsvd")) return("result is not of class \"hogsvd\"")
  parts <- c("v", "values", "sigma", "share", "u", "S", "common", "isolated", "weight", "tol",
             "lambda_max", "method", "rows", "projection")
  if (!all(parts %in% names(fit))) return(paste("missing parts:", paste(setdiff(parts, names(fit)), collapse = " ")))
  dense <- function(x, r, c) is.matrix(x) && is.double(x) && identical(dim(x), as.integer(c(r, c))) && all(is.finite(x))
  if (!dense(fit$v, n, n)) return("v is not a finite n x n double matrix")
  if (any(abs(col_len(fit$v) - 1) > 1e-10)) bad("v has columns not of unit length")
  if (!is.double(fit$values) || length(fit$values) != n || !all(is.finite(fit$values))) bad("values not n finite numbers")
  if (!dense(fit$sigma, N, n)) return("sigma is not a finite N x n double matrix")
  if (any(fit$sigma < 0)) bad("sigma has negative entries")
  if (!identical(rownames(fit$sigma), labels)) bad("sigma's rows are not named after the inputs")
  if (!dense(fit$share, N, n) || any(abs(colSums(fit$share) - 1) > 1e-10) || any(fit$share < 0))
    bad("share is not N x n with columns summing to 1")
  # Entries of S beyond the range of doubles are infinite, and said so.
  s_warned <- any(grepl(s_range_warning, warnings))
  if (!dense(fit$S, n, n) && !(s_warned && is.matrix(fit$S) && identical(dim(fit$S), as.integer(c(n, n))) &&
                               !anyNA(fit$S) && !all(is.finite(fit$S))))
    bad("S is not a finite n x n matrix")
  if (s_warned && all(is.finite(fit$S))) bad("warned of entries of S beyond the range of doubles, but all are finite")
  if (!is.list(fit$projection) || !dense(fit$projection$coef, n, n))
    bad("projection$coef is not a finite n x n matrix")
  if (!identical(unname(fit$rows), vapply(cl$els, function(e) nrow(e$real), 0L))) bad("rows wrong")
  if (is.double(fit$values) && length(fit$values) == n) {
    if (!identical(unname(fit$common), unname(abs(fit$values - 1) <= fit$tol))) bad("common does not follow |values - 1| <= tol")
    if (!all(is.na(fit$isolated) | fit$isolated %in% labels)) bad("isolated names something that is not an input")
    kv <- kappa(fit$v, exact = TRUE)
    slack <- 1e-8 * max(1, abs(fit$values)) * (if (fit$method == "gram") kv else 1)
    # The classic route says so when its values leave the range.
    warned_range <- fit$method == "gram" && any(grepl("lost accuracy", warnings))
    if (!warned_range && (any(fit$values < 1 - slack) || any(fit$values > fit$lambda_max * (1 + slack) + slack)))
      bad(sprintf("values outside [1, lambda_max]: range %.6g to %.6g, lambda_max %.6g",
                  min(fit$values), max(fit$values), fit$lambda_max))
    # Outside the common space, a group orders its components by value, or
    # its values are tied.
    own <- fit$values[!fit$common]
    if (!warned_range && any(diff(own) > slack))
      bad(sprintf("values outside the common space not in decreasing order: %s",
                  paste(signif(own, 6), collapse = " ")))
    # And those not isolated are eigenpairs of S.
    k <- !fit$common & is.na(fit$isolated)
    if (pred$expect == "ok" && fit$method == "orthogonal" && any(k) && all(is.finite(fit$S))) {
      v <- fit$v[, k, drop = FALSE]
      miss <- max(abs(fit$S %*% v - v %*% diag(fit$values[k], sum(k)))) / max(abs(fit$S))
      if (miss > 1e-8 * max(1, pred$kappa)) bad(sprintf("(value, v) not an eigenpair of S: miss %.3g", miss))
    }
  }
  # Rebuilding: rounding in the stacked QR grows with its (column-equilibrated)
  # condition, and with the classic route also with the condition of V; 1e-8
  # leaves four orders of magnitude over n N eps. Each input is measured
  # against its own size, and an input of zeros must come back as zeros: a QR
  # that is stable row by row (rows taken in decreasing size) keeps every
  # input's own relative accuracy, however small it is next to the others.
  kv <- kappa(fit$v, exact = TRUE)
  limit <- 1e-8 * max(1, pred$kappa) * (if (fit$method == "gram") max(1, kv) else 1)
  reals <- align(lapply(cl$els, `[[`, "real"), cl$cn)
  if (isTRUE(cl$settings$u)) {
    if (!is.list(fit$u) || length(fit$u) != N || !identical(names(fit$u), labels)) {
      bad("u is not a list named after the inputs")
    } else {
      for (i in seq_len(N)) {
        ui <- fit$u[[i]]
        # U of an on-disk input is on disk too; its numbers are checked in memory.
        on_disk <- methods::is(cl$els[[i]]$value, "DelayedArray") ||
          (methods::is(cl$els[[i]]$value, "SummarizedExperiment") &&
             methods::is(SummarizedExperiment::assay(cl$els[[i]]$value, cl$settings$assay), "DelayedArray"))
        if (on_disk != methods::is(ui, "DelayedArray")) bad(sprintf("u[[%d]] is %s for %s input", i,
          if (on_disk) "in memory" else "on disk", if (on_disk) "an on-disk" else "an in-memory"))
        if (methods::is(ui, "DelayedArray")) ui <- as.matrix(ui)
        # Columns of components the input carries nothing of are NA, whole.
        def <- fit$u_defined[i, ]
        if (!isTRUE(all(dim(ui) == c(nrow(reals[[i]]), n))) || !all(is.na(ui[, !def]))) {
          bad(sprintf("u[[%d]] is not NA exactly in the columns it does not define", i)); next
        }
        ui <- ui[, def, drop = FALSE]
        if (!dense(ui, nrow(reals[[i]]), sum(def))) { bad(sprintf("u[[%d]] is not a finite rows x n matrix", i)); next }
        # A column whose sigma is rounding next to the input's largest (an
        # exact isolation elsewhere) is noise over noise: any finite length.
        len <- col_len(ui)
        noise <- fit$sigma[i, def] <= limit * max(fit$sigma[i, ])
        unit <- abs(len - 1) <= max(1e-8, limit) | noise
        if (!all(unit)) bad(sprintf("u[[%d]] has columns not of unit length (lengths %s)",
                                    i, paste(signif(len[!unit][1:min(3, sum(!unit))], 3), collapse = " ")))
      }
      rb <- tryCatch(reconstruct(fit), error = function(e) e)
      if (inherits(rb, "error")) {
        bad(paste("reconstruct() failed:", conditionMessage(rb)))
      } else {
        errs <- vapply(seq_len(N), function(i) rel_err(rb[[i]], reals[[i]], term_size(fit, i)), 0)
        if (!isTRUE(all(errs <= limit)))
          bad(sprintf("reconstruct() misses input %d by %.3g of its size (limit %.3g)",
                      which.max(errs), max(errs), limit))
      }
    }
  } else if (!is.null(fit$u)) {
    bad("u is not NULL with u = FALSE")
  } else {
    rb <- tryCatch(reconstruct(fit), error = function(e) e)
    if (!inherits(rb, "error") || !names_culprit(conditionMessage(rb)))
      bad("reconstruct() of a fit without u is not refused naming its argument")
  }
  # project(): every input with u = FALSE, else the first, the smallest and
  # one at random; its sigma must be the fit's and it must rebuild the input.
  sizes <- vapply(reals, function(r) if (length(r)) max(abs(r)) else 0, 0)
  which_p <- if (isTRUE(cl$settings$u)) unique(c(1L, which.min(sizes), sample.int(N, 1))) else seq_len(N)
  for (i in which_p) {
    pa <- list(object = fit, newdata = cl$x[[i]], assay = cl$settings$assay,
               block_rows = sample(list(NULL, 1, 3, 1000), 1)[[1]])
    pr <- run_call(project, pa)
    if (length(pr$warnings)) bad(paste("project() warned:", pr$warnings[1]))
    pv <- pr$value
    if (inherits(pv, "error")) { bad(paste("project() failed:", conditionMessage(pv))); next }
    if (methods::is(pv$u, "DelayedArray")) pv$u <- as.matrix(pv$u)
    pdef <- pv$u_defined
    if (!is.list(pv) || !is.logical(pdef) || length(pdef) != n || !all(is.na(pv$u[, !pdef])) ||
        !dense(pv$u[, pdef, drop = FALSE], nrow(reals[[i]]), sum(pdef)) || !is.double(pv$sigma) ||
        length(pv$sigma) != n) {
      bad(sprintf("project() of input %d is malformed", i)); next
    }
    own <- max(pv$sigma)
    dif <- max(abs(pv$sigma - fit$sigma[i, ]))
    if (!(dif <= limit * max(own, .Machine$double.xmin)))
      bad(sprintf("project() of input %d gives sigma %.3g from the fit's by %.3g of its largest (limit %.3g)",
                  i, max(fit$sigma[i, ]), dif / max(own, .Machine$double.xmin), limit))
    pu <- pv$u[, pdef, drop = FALSE]
    back <- pu %*% (pv$sigma[pdef] * t(fit$v[, pdef, drop = FALSE]))
    e <- rel_err(back, reals[[i]], max(abs(pu) %*% (pv$sigma[pdef] * t(abs(fit$v[, pdef, drop = FALSE])))))
    if (!(e <= limit)) bad(sprintf("project() of input %d rebuilds it to %.3g of its size (limit %.3g)", i, e, limit))
  }
  p
}

# Bad calls of project() itself: each must fail naming its argument.
project_misuse <- function(fit, n) {
  cases <- list(
    list(list(object = list(), newdata = diag(n)), "`object`"),
    list(list(object = fit, newdata = matrix(1, 2, n + 1)), "`newdata`"),
    list(list(object = fit, newdata = replace(matrix(1, 3, n), 1, NA)), "`newdata`"),
    list(list(object = fit, newdata = "a"), "`newdata`"),
    list(list(object = fit, newdata = matrix(TRUE, 2, n)), "`newdata`"),
    list(list(object = fit, newdata = diag(n), block_rows = 0), "`block_rows`"),
    list(list(object = fit, newdata = diag(n), assay = NA), "`assay`"))
  case <- cases[[sample.int(length(cases), 1)]]
  list(args = case[[1]], token = case[[2]])
}

outcome_string <- function(res) {
  r <- res$value
  w <- if (length(res$warnings)) sprintf(" [W: %s]", substr(res$warnings[1], 1, 60)) else ""
  if (inherits(r, "error")) return(paste0("E: ", conditionMessage(r), w))
  if (inherits(r, "hogsvd")) return(paste0("ok", w))
  paste("?", paste(class(r), collapse = "/"))
}
normalise <- function(out) {
  out <- gsub("\"[^\"]*\"", "\"..\"", out)
  gsub("[-+]?[0-9.]+(e[-+]?[0-9]+)?", "#", out)
}

# Runs a drawn call and returns its outcome and violations.
do_call <- function(cl, pred = predict(cl)) {
  res <- run_call(hogsvd, hogsvd_args(cl))
  r <- res$value
  v <- character()
  for (w in res$warnings) {
    if (!(grepl(own_warning, w) && isTRUE(cl$settings$method[1] == "gram")) && !grepl(s_range_warning, w))
      v <- c(v, paste("warning:", w))
  }
  if (res$seconds > max_seconds) v <- c(v, sprintf("took %.1f s", res$seconds))
  if (inherits(r, "error")) {
    msg <- conditionMessage(r)
    if (!names_culprit(msg)) v <- c(v, paste("message names neither argument nor input:", msg))
    else if (pred$expect == "fail" && !names_token(msg, pred$tokens))
      v <- c(v, sprintf("message names another culprit than %s: %s", paste(pred$tokens, collapse = ", "), msg))
    if (pred$expect == "ok") v <- c(v, paste("refused a valid call:", msg))
    if (inherits(r, "C++Error")) v <- c(v, paste("native error reached the user:", msg))
  } else if (inherits(r, "hogsvd")) {
    if (pred$expect == "fail") v <- c(v, sprintf("accepted a call that must fail (%s)", paste(pred$tokens, collapse = ", ")))
    else v <- c(v, tryCatch(check_fit(r, cl, pred, res$warnings),
                            error = function(e) paste("the check itself failed:", conditionMessage(e))))
    if (runif(1) < 0.05) {
      pm <- project_misuse(r, cl$n)
      pres <- run_call(project, pm$args)
      if (!inherits(pres$value, "error") || !grepl(pm$token, conditionMessage(pres$value), fixed = TRUE))
        v <- c(v, sprintf("project() misuse not refused naming %s: %s", pm$token, outcome_string(pres)))
    }
  } else {
    v <- c(v, paste("returned", paste(class(r), collapse = "/")))
  }
  list(outcome = outcome_string(res), violations = v, pred = pred, seconds = res$seconds)
}

describe_call <- function(cl) {
  s <- cl$settings
  show <- function(x) paste(deparse(x, width.cutoff = 200L, control = NULL), collapse = " ")
  els <- vapply(seq_along(cl$els), function(i) {
    e <- cl$els[[i]]
    sprintf("%s %s", e$kind, if (is.null(e$real)) "" else sprintf("%dx%d", nrow(e$real), ncol(e$real)))
  }, "")
  sprintf("N=%d n=%d %s %s; tol=%s weight=%s method=%s u=%s assay=%s block_rows=%s BPPARAM=%s; names=%s; elements: %s",
          cl$N, cl$n, cl$wrap, cl$family, show(s$tol), show(s$weight), show(s$method), show(s$u),
          show(s$assay), show(s$block_rows), show(s$BPPARAM), show(cl$given),
          paste(els, collapse = ", "))
}

# ---- fixed calls: failure kinds found before -------------------------------

fixed_calls <- function() {
  set.seed(seed + 7777)
  mk <- function(x, ..., expect = "ok", label) {
    els <- lapply(x, function(m) list(value = m, real = m, kind = "fixed", refused = FALSE,
                                      deficient = nrow(m) < ncol(m) || qr(m)$rank < ncol(m),
                                      risky = FALSE, nonfinite = FALSE))
    s <- modifyList(list(tol = 1e-6, weight = 0, method = "orthogonal", u = TRUE, assay = 1L,
                         block_rows = NULL, BPPARAM = NULL, progress = FALSE), list(...))
    list(x = x, wrap = "list", els = els, given = names(x), cn = lapply(x, colnames), N = length(x),
         n = ncol(x[[1]]), family = "fixed", settings = s, label = label, expect = expect)
  }
  g <- function(r, n) matrix(rnorm(r * n), r, n)
  G <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), rep(1 / 3, 3), c(.6, .2, .2), c(.6, .2, .2),
             c(.5, .3, .2), c(.2, .5, .3), c(.1, .2, .7))
  tied <- planted(G, c(12, 10, 14), cond = 7e3)
  out <- list()
  for (e in c(160, 200, 300)) for (m in c("orthogonal", "gram")) {
    # The classic route squares magnitudes: it may refuse, naming the inputs.
    ex <- if (m == "gram") "either" else "ok"
    out[[length(out) + 1]] <- mk(list(g(10, 4) * 10^e, g(12, 4) * 10^e, g(9, 4) * 10^e), method = m,
                                 expect = ex, label = sprintf("all inputs x 1e%d, %s", e, m))
    out[[length(out) + 1]] <- mk(list(g(10, 4) * 10^-e, g(12, 4) * 10^-e), method = m,
                                 expect = ex, label = sprintf("all inputs x 1e-%d, %s", e, m))
  }
  for (m in c("orthogonal", "gram")) {
    out[[length(out) + 1]] <- mk(list(matrix(0, 0, 4), g(10, 4), g(8, 4)), weight = 1, method = m,
                                 label = sprintf("0-row input, weight 1, %s", m))
    sc <- rep(10^c(-8, 0, 8, 16), each = 10)
    out[[length(out) + 1]] <- mk(list(g(10, 4) * sc, g(10, 4) * sc), method = m,
                                 label = sprintf("columns scaled 1e-8 to 1e16, %s", m))
    out[[length(out) + 1]] <- mk(list(g(10, 4) * 1e-8, g(10, 4)), method = m, expect = "either",
                                 label = sprintf("an input 1e-8 next to 1, %s", m))
    out[[length(out) + 1]] <- mk(list(g(10, 4) * 1e-200, g(10, 4)), method = m, expect = "either",
                                 label = sprintf("an input 1e-200 next to 1, weight 0, %s", m))
    out[[length(out) + 1]] <- mk(list(g(10, 4) * 1e-300, g(10, 4)), weight = 1e6, method = m,
                                 label = sprintf("an input 1e-300 first, weight 1e6, %s", m))
    out[[length(out) + 1]] <- mk(list(g(10, 4), g(10, 4) * 1e-300), weight = 1e6, method = m,
                                 label = sprintf("an input 1e-300 second, weight 1e6, %s", m))
    out[[length(out) + 1]] <- mk(list(g(6, 4) * 1e-300, g(10, 4)), weight = 1, method = m,
                                 label = sprintf("a 6-row input 1e-300 first, weight 1, %s", m))
    for (w in c(0.1, 1)) out[[length(out) + 1]] <- mk(tied, weight = w, method = m,
                                                      label = sprintf("planted ties, 3 x 8, condition 7e3, weight %g, %s", w, m))
  }
  x <- list(g(10, 4), g(10, 4))
  out[[length(out) + 1]] <- mk(x, tol = matrix(1e-6), expect = "fail", label = "tol = matrix(1e-6)")
  out[[length(out)]]$tokens <- "`tol`"
  out
}

# ---- run -------------------------------------------------------------------

draw_numbered <- function(i) {
  set.seed(seed * 100003 + i)
  draw_call()
}

if (!is.na(only)) {
  cl <- draw_numbered(only)
  cat(describe_call(cl), "\n")
  # On-disk inputs are saved in memory: their files are gone with this session.
  if (nzchar(save_file)) {
    saved <- hogsvd_args(cl)
    saved$x <- lapply(saved$x, function(m) if (methods::is(m, "DelayedArray")) as.matrix(m) else m)
    saveRDS(saved, save_file)
  }
  out <- do_call(cl)
  cat("expected:", out$pred$expect, paste(out$pred$tokens, collapse = ", "),
      sprintf("(stack condition %.3g)", out$pred$kappa %||% NA), "\n")
  cat("outcome: ", out$outcome, "\n")
  cat(if (length(out$violations)) paste("violation:", out$violations) else "no violation", sep = "\n")
  quit(status = if (length(out$violations)) 1 else 0)
}

violations <- character()
violate <- function(where, what) violations[length(violations) + 1L] <<- sprintf("%s: %s", where, what)
kinds <- new.env()
kind_of <- function(what) sub(":.*", "", gsub("[-+]?[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?|Inf|NaN", "#", what))
bump <- function(env, key) assign(key, (if (exists(key, env, inherits = FALSE)) get(key, env) else 0) + 1, env)
first_call <- new.env()

cat("fixed calls (failure kinds found before):\n")
for (fc in fixed_calls()) {
  pred <- predict(fc)
  pred$expect <- fc$expect
  if (!is.null(fc$tokens)) pred$tokens <- fc$tokens
  out <- do_call(fc, pred)
  status <- if (length(out$violations)) "FAIL" else "pass"
  cat(sprintf("  %-4s %-58s %s\n", status, fc$label, substr(out$outcome, 1, 110)))
  for (v in out$violations) {
    violate(sprintf("fixed \"%s\"", fc$label), v)
    cat("         ", substr(v, 1, 150), "\n")
  }
}

violated_calls <- c(ok = 0L, either = 0L, fail = 0L)
log_con <- if (nzchar(log_file)) file(log_file, "w") else NULL
tally <- new.env()
outcomes <- character(n_calls)
expects <- character(n_calls)
times <- numeric(n_calls)
started <- Sys.time()
warm_up <- max(1L, n_calls %/% 10L)
heap_after_warm_up <- NA_real_
for (i in seq_len(n_calls)) {
  cl <- draw_numbered(i)
  out <- do_call(cl)
  outcomes[i] <- out$outcome
  expects[i] <- out$pred$expect
  times[i] <- out$seconds
  bump(tally, normalise(sub(" \\[W: .*", " [warning]", out$outcome)))
  if (length(out$violations)) violated_calls[[out$pred$expect]] <- violated_calls[[out$pred$expect]] + 1L
  for (v in out$violations) {
    violate(sprintf("call %d", i), v)
    k <- kind_of(v)
    bump(kinds, k)
    if (!exists(k, first_call, inherits = FALSE)) assign(k, sprintf("--only=%d: %s", i, describe_call(cl)), first_call)
  }
  if (!is.null(log_con)) {
    writeLines(sprintf("%d\t%s\t%s\t%s", i, cl$wrap, out$pred$expect, normalise(out$outcome)), log_con)
    flush(log_con)
  }
  rm(cl, out)
  if (i == warm_up) heap_after_warm_up <- heap_mb()
}
if (!is.null(log_con)) close(log_con)
heap_end <- heap_mb()
sweep_seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# Repetition: the same calls again and again; a leak grows with the rounds.
# Violations count in the first round; later rounds must give the same
# outcomes.
repeat_set <- lapply(seq_len(80), function(k) draw_numbered(n_calls + k))
first_outcomes <- character(length(repeat_set))
run_round <- function(round) {
  for (k in seq_along(repeat_set)) {
    out <- do_call(repeat_set[[k]])
    if (round == 1) {
      first_outcomes[k] <<- out$outcome
      for (v in out$violations) violate(sprintf("round 1, call %d", n_calls + k), v)
    } else if (!identical(out$outcome, first_outcomes[k])) {
      violate(sprintf("round %d, call %d", round, n_calls + k),
              sprintf("outcome changed from %s to %s", first_outcomes[k], out$outcome))
    }
  }
}
for (round in 1:2) run_round(round)
rss_before <- rss_mb()
heap_before <- heap_mb()
for (round in seq_len(n_rounds)) run_round(round + 2)
rss_after <- rss_mb()
heap_after <- heap_mb()

heap_growth <- heap_end - heap_after_warm_up
if (heap_growth > 8) violate("sweep", sprintf("R heap grew by %.1f Mb after the warm-up", heap_growth))
if (heap_after - heap_before > 2)
  violate("repetition", sprintf("R heap grew by %.1f Mb over %d rounds", heap_after - heap_before, n_rounds))
if (!("--no-rss" %in% args) && rss_after - rss_before > 24)
  violate("repetition", sprintf("resident size grew by %.1f Mb over %d rounds", rss_after - rss_before, n_rounds))

# ---- summary ---------------------------------------------------------------

threads <- Sys.getenv("OMP_NUM_THREADS", "(default)")
cat(sprintf("\nhogsvd sweep: seed %d, OMP_NUM_THREADS=%s, %d calls in %.1f s (slowest %.2f s), %d repeated x %d rounds\n",
            seed, threads, n_calls, sweep_seconds, max(times), length(repeat_set), n_rounds))
cat(sprintf("kinds available: Matrix %s, DelayedArray %s, HDF5Array %s, SummarizedExperiment %s, BiocParallel %s\n",
            has_matrix, has_delayed, has_h5, has_se, has_bp))
keys <- ls(tally)
counts <- vapply(keys, function(k) get(k, tally), 0)
cat("\noutcome                                                                  calls\n")
for (k in order(-counts)) cat(sprintf("%-72s %6d\n", substr(keys[k], 1, 72), counts[k]))
result <- ifelse(startsWith(outcomes, "ok"), "result", "error")
cat("\nexpected by outcome\n")
print(table(expected = expects, outcome = result))
cat("calls with violations, by expected outcome:",
    paste(sprintf("%s %d", names(violated_calls), violated_calls), collapse = ", "), "\n")
cat(sprintf("\nR heap (gc used): %.1f Mb after warm-up, %.1f Mb after the sweep (growth %.1f)\n",
            heap_after_warm_up, heap_end, heap_growth))
cat(sprintf("repetition: heap %.1f -> %.1f Mb, VmRSS %.1f -> %.1f Mb\n",
            heap_before, heap_after, rss_before, rss_after))
if (length(ls(kinds))) {
  cat("\nviolations by kind (first call of each kind)\n")
  for (k in ls(kinds)) cat(sprintf("%5d  %s\n       %s\n", get(k, kinds), k, get(k, first_call)))
}
if (nzchar(violations_file)) writeLines(violations, violations_file)
cat(sprintf("violations: %d\n", length(violations)))
if (length(violations)) {
  cat(head(violations, 40), sep = "\n")
  quit(status = 1)
}
cat("sweep: OK\n")
