# What the biology hand-offs (associate(), leading_features(), enrichment())
# say about bad input, and the names they give for inputs of every kind.

# The first condition a call raises, as "error: ..." or "warning: ...".
first_condition <- function(expr) {
  tryCatch({
    withCallingHandlers(expr, message = function(m) invokeRestart("muffleMessage"))
    "no condition"
  }, error = function(e) paste("error:", conditionMessage(e)),
  warning = function(w) paste("warning:", conditionMessage(w)))
}

test_that("bad input gives errors and warnings that name it", {
  skip_if_not_installed("limma")
  skip_if_not_installed("SummarizedExperiment")
  set.seed(71)
  D <- list(a = matrix(rnorm(80), 20, 4, dimnames = list(paste0("g", 1:20), paste0("s", 1:4))),
            b = matrix(rnorm(60), 15, 4, dimnames = list(NULL, paste0("s", 1:4))))
  fit <- hogsvd(D)
  ann <- data.frame(g = gl(2, 2), x = c(1, 3, 2, 5), row.names = paste0("s", 1:4))
  sets <- list(one = c("g1", "g2", "g3"))
  cases <- list(
    "annotations of the wrong length" = quote(associate(fit, data.frame(g = gl(2, 3)))),
    "annotations not matching the columns" = quote(associate(fit, `rownames<-`(ann, paste0("t", 1:4)))),
    "annotations not a data frame" = quote(associate(fit, ann$x)),
    "annotations without columns" = quote(associate(fit, ann[, 0])),
    "no annotations and no colData" = quote(associate(fit, x = D)),
    "a covariate with one level" = quote(associate(fit, cbind(ann, one = "a"))),
    "a covariate all missing" = quote(associate(fit, cbind(ann, none = NA_real_))),
    "a covariate of another kind" = quote(associate(fit, cbind(ann, when = Sys.Date() + 1:4))),
    "a component that does not exist" = quote(associate(fit, ann, components = 5)),
    "an unknown method" = quote(associate(fit, ann, method = "exact")),
    "an unknown adjustment" = quote(associate(fit, ann, adjust = "none at all")),
    "not a fit" = quote(associate(D, ann)),
    "a plot of components not in the table" = quote(plot(associate(fit, ann, components = 1:2), components = "C4")),
    "scores of one component" = quote(plot_samples(fit, 1, annotations = ann)),
    "scores by a covariate that does not exist" = quote(plot_samples(fit, by = "age", annotations = ann)),
    "a leading component that does not exist" = quote(leading_features(fit, component = "C9")),
    "an input that does not exist" = quote(leading_features(fit, input = "c")),
    "a fit without U" = quote(feature_ranking(hogsvd(D, u = FALSE))),
    "a ranking by an assessment not of the fit" = quote(feature_ranking(fit, assessment = fit)),
    "x with other rows" = quote(leading_features(
      fit, x = list(SummarizedExperiment::SummarizedExperiment(list(x = D$b)), D$b))),
    "an empty set list" = quote(enrichment(fit, list())),
    "unnamed sets" = quote(enrichment(fit, list(c("g1", "g2")))),
    "a set of numbers" = quote(enrichment(fit, list(one = 1:3))),
    "a set that matches nothing" = quote(enrichment(fit, list(none = c("x1", "x2")), inputs = "a")),
    "sets that match nothing" = quote(enrichment(fit, list(x = "x1", y = "y1", one = "g1"), inputs = "a")),
    "an empty set" = quote(enrichment(fit, list(empty = character(0), one = "g1"), inputs = "a")),
    "enrichment of an input that does not exist" = quote(enrichment(fit, sets, inputs = 3)),
    "enrichment of a component that does not exist" = quote(enrichment(fit, sets, components = 0:9))
  )
  env <- environment()
  expect_snapshot(for (case in names(cases)) {
    cat(case, "\n  ", first_condition(eval(cases[[case]], env)), "\n", sep = "")
  })
})

test_that("inputs of every kind give leading features and annotations with their names", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("MultiAssayExperiment")
  set.seed(72)
  samples <- paste0("s", 1:6)
  D <- list(a = matrix(rnorm(120), 20, 6, dimnames = list(paste0("g", 1:20), samples)),
            b = matrix(rnorm(90), 15, 6, dimnames = list(paste0("p", 1:15), samples)))
  ann <- data.frame(g = gl(2, 3), x = c(1, 3, 2, 5, 4, 6), row.names = samples)
  se_of <- function(m, i) {
    SummarizedExperiment::SummarizedExperiment(
      list(x = m), colData = S4Vectors::DataFrame(ann),
      rowData = S4Vectors::DataFrame(symbol = toupper(rownames(m))))
  }
  kinds <- list(
    base = function() D,
    sparse = function() lapply(D, Matrix::Matrix, sparse = TRUE),
    "on disk" = function() lapply(D, function(m) {
      HDF5Array::writeHDF5Array(m, tempfile(fileext = ".h5"), name = "m", with.dimnames = TRUE)
    }),
    SummarizedExperiment = function() Map(se_of, D, names(D)),
    MultiAssayExperiment = function() {
      MultiAssayExperiment::MultiAssayExperiment(
        MultiAssayExperiment::ExperimentList(a = se_of(D$a), b = D$b),
        colData = S4Vectors::DataFrame(ann))
    })
  ref <- associate(hogsvd(D), ann)
  for (kind in names(kinds)) {
    x <- kinds[[kind]]()
    fit <- hogsvd(x)
    expect_identical(rownames(fit$v), samples, label = kind)
    # An on-disk input's U stays on disk, and its leading features read one
    # column of it (test-features.R counts the reads).
    expect_identical(vapply(fit$u, methods::is, logical(1L), "DelayedArray"),
                     c(a = kind == "on disk", b = kind == "on disk"), label = kind)
    for (i in c("a", "b")) {
      tab <- leading_features(fit, 2, i, x = x)
      expect_identical(tab$feature, rownames(D[[i]])[tab$row], label = paste(kind, i))
      annotated <- kind %in% c("SummarizedExperiment", "MultiAssayExperiment") &&
        !(kind == "MultiAssayExperiment" && i == "b")
      if (annotated) expect_identical(tab$symbol, toupper(tab$feature), label = paste(kind, i))
      expect_setequal(names(feature_ranking(fit, 2, i)), rownames(D[[i]]))
    }
    annotations <- if (kind %in% c("SummarizedExperiment", "MultiAssayExperiment")) NULL else ann
    expect_equal(associate(fit, annotations, x = x), ref, tolerance = 1e-8, label = kind)
  }
})
