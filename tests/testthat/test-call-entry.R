# The boundary between R and the native routine: registration, argument
# conversion and the R conditions that failures become.

test_that("the library registers exactly one .Call routine with two arguments", {
  routines <- getDLLRegisteredRoutines("tarnwick")
  expect_equal(names(routines$.Call), "_tarnwick_calcNormS")
  expect_equal(routines$.Call[[1]]$numParameters, 2L)
  expect_length(unlist(routines[c(".C", ".Fortran", ".External")]), 0)
  dll <- getLoadedDLLs()[["tarnwick"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  # Both the registered name and the native symbol object work.
  D <- list(diag(2), 2 * diag(2))
  expect_equal(.Call("_tarnwick_calcNormS", D, 2, PACKAGE = "tarnwick"), calcNormS(D, 2))
  expect_error(.Call("_tarnwick_calcNormS", D, PACKAGE = "tarnwick"), "expecting 2")
  expect_error(.Call("_tarnwick_calcNormS", D, 2, 3, PACKAGE = "tarnwick"), "expecting 2")
})

test_that("n is converted like a single integer", {
  D <- list(diag(3), 2 * diag(3))
  expected <- calcNormS(D, 3L)
  for (n in list(3, 3.9, 3 + 0i, as.raw(3))) expect_identical(calcNormS(D, n), expected)
  expect_identical(dim(calcNormS(list(matrix(2), matrix(4)), TRUE)), c(1L, 1L))
})

test_that("failed conversions carry their message, classes and the caller's call", {
  refuses_as_list <- structure(1, class = "no_list")
  as.list.no_list <- function(x, ...) stop("refused")
  registerS3method("as.list", "no_list", as.list.no_list)
  D <- list(diag(2), diag(2))
  cases <- list(
    list(refuses_as_list, 2, "Could not convert using R function: as.list."),
    list(D, c(3, 4), "Expecting a single value: [extent=2]."),
    list(D, NULL, "Expecting a single value: [extent=0]."),
    list(D, "3", "Not compatible with requested type: [type=character; target=integer]."),
    list(D, list(3), "Not compatible with requested type: [type=list; target=integer]."),
    # Argument 1 is converted first.
    list(refuses_as_list, c(3, 4), "Could not convert using R function: as.list.")
  )
  for (case in cases) {
    caller <- function(x, n) calcNormS(x, n)
    e <- error_of(caller(case[[1]], case[[2]]))
    expect_identical(conditionMessage(e), case[[3]])
    expect_identical(class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    expect_named(unclass(e), c("message", "call", "cppstack"))
    expect_identical(conditionCall(e), quote(calcNormS(x, n)))
  }
})

test_that("a classed list is used as it is and NULL is the empty list", {
  frame <- data.frame(a = 1:2, b = 3:4)
  expect_identical(conditionMessage(error_of(calcNormS(frame, 2))), "Not a matrix.")
  expect_identical(calcNormS(NULL, 2), matrix(NaN, 2, 2))
  e <- new.env()
  assign("m", diag(2), envir = e)
  expect_identical(calcNormS(e, 2), matrix(NaN, 2, 2))
})

test_that("n is read only and never written back", {
  n <- 2
  calcNormS(list(diag(2), diag(2)), n)
  expect_identical(n, 2)
})

test_that("an interrupt while the list is converted stays an interrupt", {
  as.list.interrupts <- function(x, ...) {
    signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
    list()
  }
  registerS3method("as.list", "interrupts", as.list.interrupts)
  outcome <- tryCatch(calcNormS(structure(1, class = "interrupts"), 2),
                      interrupt = function(e) "interrupt", error = function(e) "error")
  expect_identical(outcome, "interrupt")
})

test_that("a symbol or a call given as the list is data, not code", {
  on.exit(suppressWarnings(rm("tarnwick_hit", envir = globalenv())))
  cases <- list(
    quote(list(diag(2), diag(2))),
    quote(assign("tarnwick_hit", TRUE, envir = globalenv())),
    quote(calcNormS),
    y ~ x
  )
  for (case in cases) expect_identical(conditionMessage(error_of(calcNormS(case, 2))), "Not a matrix.")
  expect_false(exists("tarnwick_hit", envir = globalenv()))
})
