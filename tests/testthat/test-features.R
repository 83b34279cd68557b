# Leading features: loadings sigma u of one component in one input, ranked,
# with their shares, row names and rowData.

features_case <- function(seed = 41) {
  set.seed(seed)
  D <- list(a = matrix(rnorm(120), 30, 4, dimnames = list(paste0("g", 1:30), NULL)),
            b = matrix(rnorm(80), 20, 4))
  list(D = D, fit = hogsvd(D))
}

test_that("the loadings of every component rebuild the input and are ranked by size", {
  case <- features_case()
  fit <- case$fit
  tabs <- lapply(1:4, function(k) leading_features(fit, component = k, input = "a"))
  # In the input's row order, the loadings are the coefficients of v_k: L V' = D.
  L <- sapply(tabs, function(tab) tab$loading[order(tab$row)])
  expect_equal(L %*% t(fit$v), case$D$a, ignore_attr = TRUE, tolerance = 1e-10)
  tab <- tabs[[2]]
  expect_identical(tab$feature, rownames(case$D$a)[tab$row])
  expect_false(is.unsorted(rev(abs(tab$loading))))
  expect_identical(tab$rank, seq_len(30))
  expect_equal(sum(tab$share), 1)
  expect_equal(tab$share, tab$loading^2 / sum(tab$loading^2))
  # By name as by position; the ranking vector holds the same loadings, sorted.
  expect_identical(leading_features(fit, "C2", 1), tab)
  ranking <- feature_ranking(fit, 2, "a")
  expect_false(is.unsorted(rev(ranking)))
  expect_equal(ranking[tab$feature], stats::setNames(tab$loading, tab$feature))
  # Unnamed rows: NA in the table, row numbers in the ranking.
  expect_true(all(is.na(leading_features(fit, 1, "b")$feature)))
  expect_setequal(names(feature_ranking(fit, 1, "b")), as.character(1:20))
})

# A pair of components that assess() splits (isolated_pair()), fitted.
split_case <- function() {
  pair <- isolated_pair()
  fit <- hogsvd(pair$D)
  c(pair, list(fit = fit, assessment = assess(fit, pair$D, B = 30, null = 20, seed = 1)))
}

test_that("a component an assessment splits is ranked by its loadings on the assessment's pattern", {
  case <- features_case()
  real <- split_case()
  cases <- list(turned = list(D = case$D, fit = case$fit, a = turned_assessment(case$fit, case$D, 2:3, 35)),
                assessed = list(D = real$D, fit = real$fit, a = real$assessment))
  for (cs in cases) {
    fit <- cs$fit
    a <- cs$a
    S <- which(a$table$split)
    expect_length(S, 2L)
    for (i in names(cs$D)) {
      L <- sapply(seq_along(fit$values), function(k) {
        tab <- leading_features(fit, k, i, assessment = a)
        tab$loading[order(tab$row)]
      })
      # The coefficients of the assessment's patterns in the rows, by
      # solving D_i = L W' with W = a$v, the data alone.
      expect_equal(L, t(solve(a$v, t(cs$D[[i]]))), ignore_attr = TRUE, tolerance = 1e-10)
      # The same part of D_i as the fit's loadings on the fit's pair.
      fitted <- (fit$u[[i]][, S] * rep(fit$sigma[i, S], each = nrow(L))) %*% t(fit$v[, S])
      expect_equal(L[, S] %*% t(a$v[, S]), fitted, ignore_attr = TRUE, tolerance = 1e-12)
      ranking <- feature_ranking(fit, S[2], i, assessment = a)
      expect_equal(ranking, sort(stats::setNames(L[, S[2]], rownames(fit$u[[i]]) %||% seq_len(nrow(L))),
                                 decreasing = TRUE))
      # The others are the fit's loadings, as without the assessment.
      for (k in setdiff(seq_along(fit$values), S)) {
        expect_identical(leading_features(fit, k, i, assessment = a), leading_features(fit, k, i))
      }
    }
  }
  # The planted pair: each input's loadings on the split patterns are as
  # strong as it carries them (norms sqrt(rows * 3 share)), where the fit's
  # v, halfway between, have both inputs load on both.
  S <- which(real$assessment$table$split)
  at <- S[apply(abs(crossprod(real$V[, 1:2], real$assessment$v[, S])), 1, which.max)]
  norms <- t(vapply(names(real$D), function(i) {
    vapply(at, function(k) sqrt(sum(feature_ranking(real$fit, k, i, assessment = real$assessment)^2)), 0)
  }, numeric(2)))
  expect_equal(norms, sqrt(400 * 3 * real$share[, 1:2]), ignore_attr = TRUE, tolerance = 0.1)
  # An assessment saved before it kept `v` ranks by the fit's loadings.
  old <- cases$turned$a
  old$v <- NULL
  expect_identical(feature_ranking(case$fit, 2, "a", assessment = old), feature_ranking(case$fit, 2, "a"))
  # An input that carries none of the split pair carries none of its patterns.
  fit <- case$fit
  fit$u$a[, 2:3] <- NA
  fit$u_defined["a", 2:3] <- FALSE
  expect_warning(r <- feature_ranking(fit, 3, "a", assessment = cases$turned$a),
                 "Input \"a\" carries none of component C3")
  expect_length(r, 0L)
})

test_that("rows left out for missing values come last, and an uncarried component is empty", {
  case <- features_case()
  D <- case$D
  D$a[c(3, 7), 1] <- NA
  fit <- hogsvd(D, na = "omit")
  tab <- leading_features(fit, 1, "a")
  expect_identical(tail(tab$row, 2), c(3L, 7L))
  expect_true(all(is.na(tail(tab[c("loading", "share", "rank")], 2))))
  expect_equal(sum(tab$share, na.rm = TRUE), 1)
  expect_false(any(c("g3", "g7") %in% names(feature_ranking(fit, 1, "a"))))
  # A column of U that the input does not carry is all NA.
  fit$u$a[, 3] <- NA
  expect_warning(empty <- leading_features(fit, 3, "a"),
                 "Input \"a\" carries none of component C3")
  expect_identical(nrow(empty), 0L)
  expect_identical(names(empty), names(tab))
  expect_warning(r <- feature_ranking(fit, "C3", "a"), "carries none of component C3")
  expect_length(r, 0L)
})

test_that("rowData columns of a SummarizedExperiment input come along", {
  skip_if_not_installed("SummarizedExperiment")
  case <- features_case()
  rd <- S4Vectors::DataFrame(symbol = paste0("S", 1:30), chr = rep(1:3, 10))
  rd$u <- matrix(0, 30, 2) # a matrix column is not a feature annotation
  se <- list(a = SummarizedExperiment::SummarizedExperiment(list(x = case$D$a), rowData = rd),
             b = case$D$b)
  fit <- hogsvd(se)
  tab <- leading_features(fit, 1, "a", x = se)
  expect_identical(names(tab), c("feature", "row", "loading", "share", "rank", "symbol", "chr"))
  expect_identical(tab$symbol, paste0("S", tab$row))
  expect_identical(tab$feature, paste0("g", tab$row))
  # A matrix input has no rowData: the table is the same as without `x`.
  expect_identical(leading_features(fit, 1, "b", x = se), leading_features(fit, 1, "b"))
})

test_that("an on-disk U is read one column at a time", {
  skip_if_not_installed("DelayedArray")
  case <- features_case()
  fit <- case$fit
  # A seed that records the columns each read asks for.
  reads <- new.env()
  reads$cols <- list()
  setClass("tarnwickCountingSeed", slots = c(m = "matrix", log = "environment"),
           where = globalenv())
  on.exit(removeClass("tarnwickCountingSeed", where = globalenv()))
  setMethod("dim", "tarnwickCountingSeed", function(x) dim(x@m), where = globalenv())
  setMethod("dimnames", "tarnwickCountingSeed", function(x) dimnames(x@m), where = globalenv())
  setMethod(DelayedArray::extract_array, "tarnwickCountingSeed", function(x, index) {
    all_of <- function(i, d) if (is.null(i)) seq_len(d) else i
    x@log$cols <- c(x@log$cols, list(if (is.null(index[[2L]])) "all" else index[[2L]]))
    x@m[all_of(index[[1L]], nrow(x@m)), all_of(index[[2L]], ncol(x@m)), drop = FALSE]
  }, where = globalenv())
  memory <- leading_features(fit, 3, "a")
  fit$u$a <- DelayedArray::DelayedArray(methods::new("tarnwickCountingSeed", m = fit$u$a, log = reads))
  expect_identical(leading_features(fit, 3, "a"), memory)
  expect_true(length(reads$cols) > 0L)
  expect_true(all(vapply(reads$cols, identical, logical(1L), 3L)))
  # A split component reads the columns of the split components alone.
  reads$cols <- list()
  a <- turned_assessment(case$fit, case$D, 2:3, 35)
  expect_equal(leading_features(fit, 3, "a", assessment = a),
               leading_features(case$fit, 3, "a", assessment = a))
  expect_true(length(reads$cols) > 0L && all(vapply(reads$cols, identical, logical(1L), 2:3)))
})
