# The internal objects that pass between the steps of hogsvd() (the eigen
# step, the stacked factor) and the projection: each built by its
# constructor, whole, and checked by its validator.

# Every step of hogsvd() on x, as decompose() runs them, with each object
# kept.
steps_of <- function(x, weight = 0, method = "orthogonal", block_rows = NULL, scale = "frobenius") {
  ns <- asNamespace("tarnwick")
  inputs <- ns$check_inputs(x, 1L)
  settings <- ns$hogsvd_settings(1e-6, weight, method, TRUE, block_rows, NULL, FALSE, scale, inputs)
  workers <- ns$start_workers(settings)
  pieces <- ns$reduce_inputs(inputs, settings, workers)
  scales <- ns$input_scales(pieces, inputs, settings$scale)
  f <- ns$stack_factor(ns$scale_pieces(pieces, scales), inputs, settings, scales)
  found <- ns$eigen_routes[[method]](f, inputs, settings)
  rebased <- ns$rebase_groups(found, f, settings)
  list(f = f, found = found, rebased = rebased, oriented = ns$orient(rebased, f), scales = scales)
}

G <- cbind(rep(1 / 3, 3), c(1, 0, 0), c(0, 1, 0), c(0.5, 0.3, 0.2))
rownames(G) <- c("a", "b", "c")
D <- planted(G, c(30, 6, 9), seed = 41)
D$a <- D$a * 1e3 # a reduced input on a scale of its own
routes <- list(orthogonal = steps_of(D, weight = 1, block_rows = 7),
               gram = steps_of(D[c("a", "b")], weight = 1, method = "gram", scale = "none"))

test_that("every step returns a whole eigen-step object that its validator accepts", {
  validate <- tarnwick:::validate_eigen_step
  fields <- names(tarnwick:::eigen_fields)
  for (st in routes) {
    for (step in c("found", "rebased", "oriented")) {
      eig <- st[[step]]
      expect_s3_class(eig, "tarnwick_eigen_step")
      expect_identical(names(eig), fields)
      expect_identical(validate(eig), eig)
    }
    # Filled by the step that computes them, and not before.
    expect_null(st$found$group)
    expect_true(is.function(st$oriented$dual_of))
    expect_true(is.matrix(st$oriented$dual))
    expect_null(st$rebased$dual)
    n <- ncol(st$oriented$Z)
    # The duals are the columns of Z^-T (independent route: solve()).
    expect_equal(st$oriented$dual, t(solve(st$oriented$Z)), tolerance = 1e-8)
    expect_identical(dim(st$oriented$sigma), c(length(st$f$W), n))
  }
})

test_that("reordering the components permutes every per-component field and nothing else", {
  eig <- routes$orthogonal$oriented
  ord <- c(4L, 2L, 1L, 3L)
  moved <- tarnwick:::reorder_components(eig, ord)
  per_component <- c("values", "group", "length", "Z", "dual", "v", "part", "sigma")
  expect_setequal(tarnwick:::component_fields, per_component)
  for (field in names(eig)) {
    x <- eig[[field]]
    want <- if (!field %in% per_component) x else if (is.null(dim(x))) x[ord] else x[, ord]
    if (is.environment(x) || is.function(x)) expect_identical(moved[[field]], x) else
      expect_identical(moved[[field]], want, info = field)
  }
})

test_that("the stacked factor holds the inputs' scales from its constructor on", {
  for (st in routes) {
    f <- st$f
    expect_s3_class(f, "tarnwick_stacked_factor")
    expect_identical(f$input_scale, st$scales)
    expect_identical(tarnwick:::validate_stacked_factor(f), f)
  }
  f <- routes$orthogonal$f
  # D_i = Q_i F: the stacked Gram matrix sum_i D_i'D_i / c_i^2 is F'F, F = R P' C.
  Fm <- matrix(0, 4, 4)
  Fm[, f$pivot] <- f$R
  Fm <- Fm * rep(f$scale, each = 4)
  gram <- Reduce(`+`, Map(function(d, s) crossprod(d / s), D, f$input_scale))
  expect_equal(crossprod(Fm), gram, tolerance = 1e-10)
})

test_that("the validators refuse malformed objects", {
  eig <- routes$orthogonal$oriented
  f <- routes$orthogonal$f
  p <- project(suppressMessages(hogsvd(D, weight = 1)), D$b)
  expect_s3_class(p, "hogsvd_projection")
  expect_identical(tarnwick:::validate_projection(p), p)
  a <- assess(suppressMessages(hogsvd(D, weight = 1)), D, B = 20, null = 20, noise = 59, seed = 1)
  expect_identical(tarnwick:::validate_assessment(a), a)
  relabelled <- a$table
  relabelled$class[1L] <- "signal"
  broken <- function(x, field, value) {
    x <- unclass(x)
    x[field] <- list(value)
    structure(x, class = "broken")
  }
  cases <- list(
    list(tarnwick:::validate_eigen_step, broken(eig, "Z", eig$Z[, -1L]), "eigen step"),
    list(tarnwick:::validate_eigen_step, broken(eig, "sigma", t(eig$sigma)), "eigen step"),
    list(tarnwick:::validate_eigen_step, broken(eig, "far", c(eig$far, TRUE)), "eigen step"),
    list(tarnwick:::validate_eigen_step, broken(eig, "extra", 1), "eigen step"),
    list(tarnwick:::validate_stacked_factor, broken(f, "R", t(f$R) + f$R), "stacked factor"),
    list(tarnwick:::validate_stacked_factor, broken(f, "input_scale", NULL), "stacked factor"),
    list(tarnwick:::validate_stacked_factor, broken(f, "pivot", rev(f$pivot)[-1L]), "stacked factor"),
    list(tarnwick:::validate_projection, broken(p, "u_defined", unname(p$u_defined)), "projection"),
    list(tarnwick:::validate_projection, broken(p, "omitted", 0), "projection"),
    list(tarnwick:::validate_assessment, broken(a, "present", a$present + 0), "assessment"),
    list(tarnwick:::validate_assessment, broken(a, "share", t(a$share)), "assessment"),
    list(tarnwick:::validate_assessment, broken(a, "table", relabelled), "assessment"),
    list(tarnwick:::validate_assessment, broken(a, "extra", 1), "assessment"))
  for (case in cases) {
    expect_error(case[[1L]](case[[2L]]), sprintf("Malformed .*%s", case[[3L]]))
  }
})

test_that("functions that take a fit refuse a non-fit, and one without U where they need it", {
  lean <- suppressMessages(hogsvd(D, weight = 1, u = FALSE))
  cases <- list(
    list(function(o) project(o, D$a), "`object` must be a \"hogsvd\" result", FALSE),
    list(function(o) reconstruct(o), "`object` must be a \"hogsvd\" result", TRUE),
    list(function(o) add_to_rowdata(o, D), "`object` must be a \"hogsvd\" result", TRUE),
    list(function(o) plot(o, "features"), NA, TRUE))
  for (case in cases) {
    if (!is.na(case[[2L]])) expect_error(case[[1L]](list(u = list())), case[[2L]], fixed = TRUE,
                                         class = "tarnwick_argument_error")
    if (case[[3L]]) {
      expect_error(case[[1L]](lean), "was fitted with `u = FALSE`; use project() for the inputs' U.",
                   fixed = TRUE, class = "tarnwick_argument_error")
    }
  }
  expect_error(plot(lean, "features"), "`x` was fitted", fixed = TRUE)
})

test_that("components are chosen one way in reconstruct() and plot()", {
  fit <- suppressMessages(hogsvd(D, weight = 1))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(list(2:3, 2:3), list(c(TRUE, FALSE, TRUE, FALSE), c(1L, 3L)), list(-1, 2:4))
  for (case in cases) {
    expect_identical(names(reconstruct(fit, case[[1L]])), names(D))
    expect_equal(reconstruct(fit, case[[1L]])$b,
                 Reduce(`+`, lapply(case[[2L]], function(k) reconstruct(fit, k)$b)))
    expect_identical(tarnwick:::pick_components(4L, case[[1L]]), case[[2L]])
  }
  for (bad in list(5, NA, c(1, NA))) {
    expect_error(reconstruct(fit, bad), "`which` must select components among 1 to 4.", fixed = TRUE)
    expect_error(plot(fit, "patterns", components = bad),
                 "`components` must select components among 1 to 4.", fixed = TRUE)
  }
  # No component at all rebuilds zeros; a plot needs one.
  expect_identical(max(abs(reconstruct(fit, integer(0))$b)), 0)
  expect_error(plot(fit, "patterns", components = integer(0)), "must select components")
  expect_error(reconstruct(fit, "some"),
               "`which` must be one of \"all\", \"common\", \"isolated\".", fixed = TRUE)
})
