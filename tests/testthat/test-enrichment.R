# Gene-set tests of components through limma::cameraPR().

# Input a has a planted pattern in genes g1..g10 that forms one component.
enrichment_case <- function(seed = 51) {
  set.seed(seed)
  genes <- paste0("g", 1:60)
  D <- list(a = matrix(rnorm(300), 60, 5, dimnames = list(genes, NULL)),
            b = matrix(rnorm(200), 40, 5, dimnames = list(paste0("h", 1:40), NULL)))
  D$a[1:10, ] <- D$a[1:10, ] + 4 * outer(runif(10, 0.8, 1.2), c(1, -1, 1, -1, 0))
  list(D = D, fit = hogsvd(D), genes = genes)
}

test_that("a planted set ranks first for its component, as cameraPR() ranks it", {
  skip_if_not_installed("limma")
  case <- enrichment_case()
  fit <- case$fit
  # The component that carries the planted genes in input a.
  k <- which.max(colSums(abs(fit$u$a[1:10, ])))
  sets <- list(planted = case$genes[1:10], random = case$genes[c(15, 22, 31, 40, 47, 55)],
               mixed = c(case$genes[11:14], "h1", "h2"))
  expect_message(res <- enrichment(fit, sets, components = k, inputs = "a"),
                 "2 of the 22 IDs in `sets` match no feature of input \"a\"")
  expect_identical(res$set[1], "planted")
  expect_lt(res$p_value[1], 1e-6)
  expect_identical(res$size, lengths(sets[res$set]) - c(planted = 0L, random = 0L, mixed = 2L)[res$set],
                   ignore_attr = TRUE)
  expect_identical(res$unmatched[res$set == "mixed"], 2L)
  # The same numbers as cameraPR() of the ranking itself.
  ranking <- feature_ranking(fit, k, "a")
  ref <- limma::cameraPR(ranking, lapply(sets, function(s) which(names(ranking) %in% s)))
  expect_equal(res$p_value, ref[res$set, "PValue"])
  expect_equal(res$p_adjusted, ref[res$set, "FDR"])
  expect_identical(res$direction, ref[res$set, "Direction"])
  # Absolute loadings: the planted set is large whatever the component's sign.
  abs_res <- suppressMessages(enrichment(fit, sets, components = k, inputs = "a", absolute = TRUE))
  expect_identical(abs_res$direction[abs_res$set == "planted"], "Up")
  # Further arguments go to cameraPR().
  ranks <- suppressMessages(enrichment(fit, sets, components = k, inputs = "a", use.ranks = TRUE))
  expect_equal(ranks$p_value,
               limma::cameraPR(ranking, lapply(sets, function(s) which(names(ranking) %in% s)),
                               use.ranks = TRUE)[ranks$set, "PValue"])
})

test_that("every component and input gets a row per set, and unmatched sets an NA row", {
  skip_if_not_installed("limma")
  case <- enrichment_case()
  sets <- list(planted = case$genes[1:10], other = paste0("h", 1:5))
  expect_warning(
    expect_warning(res <- suppressMessages(enrichment(case$fit, sets)),
                   "Set \"other\" of `sets` matches no feature of input \"a\""),
    "Set \"planted\" of `sets` matches no feature of input \"b\"")
  expect_identical(nrow(res), 5L * 2L * 2L)
  expect_setequal(paste(res$component, res$input, res$set),
                  outer(outer(paste0("C", 1:5), c("a", "b"), paste), names(sets), paste))
  none <- res[res$size == 0L, ]
  expect_true(all(is.na(none$p_value) & is.na(none$direction) & is.na(none$p_adjusted)))
  expect_identical(sort(unique(paste(none$input, none$set))), c("a other", "b planted"))
})

test_that("a component the assessment splits is tested by its loadings on the assessment's pattern", {
  skip_if_not_installed("limma")
  case <- enrichment_case()
  fit <- case$fit
  k <- which.max(colSums(abs(fit$u$a[1:10, ])))
  S <- if (k < 5L) c(k, k + 1L) else c(k - 1L, k)
  a <- turned_assessment(fit, case$D, S, 40)
  sets <- list(planted = case$genes[1:10], random = case$genes[c(15, 22, 31, 40, 47, 55)])
  comps <- names(fit$values)
  res <- enrichment(fit, sets, components = seq_along(comps), inputs = "a", assessment = a)
  # The split pair's rankings are the coefficients of the assessment's
  # patterns in D_a = L W' (W = a$v); the others are the fit's.
  L <- t(solve(a$v, t(case$D$a)))
  plain <- enrichment(fit, sets, components = seq_along(comps), inputs = "a")
  for (j in seq_along(comps)) {
    got <- res[res$component == comps[j], ]
    if (j %in% S) {
      ref <- limma::cameraPR(L[, j], lapply(sets, function(s) which(rownames(L) %in% s)))
      expect_equal(got$p_value, ref[got$set, "PValue"], tolerance = 1e-8)
      expect_identical(got$direction, ref[got$set, "Direction"])
    } else {
      expect_identical(got, plain[plain$component == comps[j], ], ignore_attr = TRUE)
    }
  }
  expect_false(isTRUE(all.equal(res[res$component %in% comps[S], ], plain[plain$component %in% comps[S], ],
                                check.attributes = FALSE)))
  # An assessment saved before it kept `v` tests the fit's loadings.
  a$v <- NULL
  expect_identical(enrichment(fit, sets, components = seq_along(comps), inputs = "a", assessment = a), plain)
})
