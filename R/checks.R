# The argument checks of every function, each message naming the argument,
# and the settings of a hogsvd() call, built once.

# Everything the steps of hogsvd() need besides the data.
hogsvd_settings <- function(tol, weight, method, u, block_rows, BPPARAM, progress, scale, inputs,
                            u_dir = NULL, center = FALSE) {
  check_scalar(tol, "tol", lower = 0, upper = 0.5, upper_open = TRUE)
  check_scalar(weight, "weight", lower = 0)
  check_choice(method[1L], "method", c("orthogonal", "gram"))
  check_flag(u, "u")
  check_flag(progress, "progress")
  check_count(block_rows, "block_rows", 1, null = TRUE)
  check_bpparam(BPPARAM)
  check_choice(scale, "scale", scale_rules)
  check_flag(center, "center")
  N <- length(inputs$items)
  # Centred rows are read in the n - 1 coordinates of the ones vector's complement.
  n <- ncol(inputs$items[[1L]]$m) - center
  if (n == 0L) argument_error("`center = TRUE` needs inputs with at least two columns.")
  rows <- vapply(inputs$items, function(input) nrow(input$m), integer(1L))
  on_disk <- vapply(inputs$items, function(input) u_on_disk(input$m), logical(1L))
  size <- block_size(block_rows, n)
  list(tol = tol, weight = weight, method = method[1L], u = u, BPPARAM = BPPARAM,
       progress = progress, scale = scale, center = center, size = size, N = N, n = n,
       lambda_max = lambda_max_of(N, weight), ranges = range_plan(rows, n, size),
       u_dir = u_directory(u_dir, u && any(on_disk), vapply(inputs$items[on_disk], `[[`, "", "subject")))
}

# The largest eigenvalue there can be: that of a direction only one input has.
lambda_max_of <- function(N, weight) {
  if (weight == 0) Inf else (weight / (1 + weight) + (1 + weight) / weight + N - 2) / N
}

check_scalar <- function(value, name, lower, upper = Inf, upper_open = FALSE) {
  ok <- is.numeric(value) && is.null(dim(value)) && length(value) == 1L && is.finite(value) &&
    value >= lower && (if (upper_open) value < upper else value <= upper)
  if (!ok) {
    range <- if (is.finite(upper)) {
      sprintf("in [%g, %g%s", lower, upper, if (upper_open) ")" else "]")
    } else {
      sprintf("at least %g", lower)
    }
    argument_error(sprintf("`%s` must be a single finite number %s.", name, range))
  }
  invisible(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    argument_error(sprintf("`%s` must be TRUE or FALSE.", name))
  }
}

# A single finite whole number that an R integer holds.
is_whole <- function(value) {
  is.numeric(value) && is.null(dim(value)) && length(value) == 1L && is.finite(value) &&
    value == trunc(value) && abs(value) <= .Machine$integer.max
}

# A whole number of at least `lower`; with `null`, NULL too.
check_count <- function(value, name, lower, null = FALSE) {
  if (null && is.null(value)) return(invisible(NULL))
  if (!is_whole(value) || value < lower) {
    argument_error(sprintf("`%s` must be %sa single whole number, at least %d.", name,
                           if (null) "NULL or " else "", lower))
  }
  invisible(value)
}

check_seed <- function(seed) {
  if (!is.null(seed) && !is_whole(seed)) argument_error("`seed` must be NULL or a single whole number.")
}

check_assay <- function(assay) {
  named <- is.character(assay) && length(assay) == 1L && !is.na(assay) && nzchar(assay)
  if (!named && !(is_whole(assay) && assay >= 1)) {
    argument_error("`assay` must be a single assay name or a positive whole number.")
  }
}

check_bpparam <- function(BPPARAM) {
  if (is.null(BPPARAM)) return(invisible(NULL))
  need_package("BiocParallel", "`BPPARAM`")
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    argument_error(sprintf(
      "`BPPARAM` must be NULL or a BiocParallel back end such as BiocParallel::SnowParam(2), not %s.",
      describe(BPPARAM)))
  }
}

# One string among `choices`, or with `several` one or more of them.
check_choice <- function(value, name, choices, several = FALSE) {
  ok <- is.character(value) && !anyNA(value) && all(value %in% choices) &&
    (if (several) length(value) >= 1L else length(value) == 1L)
  if (!ok) {
    listed <- paste(sprintf("\"%s\"", choices), collapse = ", ")
    argument_error(sprintf("`%s` must be %s of %s.", name,
                           if (several) "one or more" else "one", listed))
  }
  invisible(value)
}

# A "hogsvd" fit as argument `name`; with `u`, one that holds the inputs' U.
check_fit <- function(object, name = "object", u = FALSE) {
  if (!inherits(object, "hogsvd")) argument_error(sprintf("`%s` must be a \"hogsvd\" result.", name))
  if (u && is.null(object$u)) {
    argument_error(sprintf("`%s` was fitted with `u = FALSE`; use project() for the inputs' U.", name))
  }
  invisible(object)
}

# `assessment` as NULL or an assess() result of the fit `object`: of its
# inputs' rows, components and eigenvalues.
check_assessment <- function(object, assessment) {
  if (is.null(assessment)) return(invisible(NULL))
  same <- inherits(assessment, "hogsvd_assessment") && identical(assessment$rows, object$rows) &&
    identical(assessment$table$component, names(object$values)) &&
    identical(assessment$table$lambda, unname(object$values))
  if (!same) argument_error("`assessment` must be NULL or the assess() result of `object`.")
  invisible(assessment)
}

# The components chosen: `components` as given, or else those that
# `assessment`, an assess() result of the fit `object`, finds carrying signal
# (any class but "noise"), or else NULL (every one). The default of the
# functions that tie components to biology.
chosen_components <- function(object, components, assessment) {
  if (is.null(assessment)) return(components)
  check_assessment(object, assessment)
  if (!is.null(components)) return(components)
  signal <- assessment$table$class != "noise"
  if (!any(signal)) argument_error("`assessment` finds no component above noise; choose `components`.")
  assessment$table$component[signal]
}

# Indices among n components chosen by `components` (indices or a logical
# vector), `default` for NULL; an empty choice only where `empty` allows it.
pick_components <- function(n, components, default = seq_len(n), name = "components",
                            empty = FALSE) {
  if (is.null(components)) return(default)
  k <- tryCatch(seq_len(n)[components], error = function(e) NA)
  if ((!empty && length(k) == 0L) || anyNA(k)) {
    argument_error(sprintf("`%s` must select components among 1 to %d.", name, n))
  }
  k
}

# Components among `comp` by position, name or a logical vector.
pick_named <- function(comp, components, default = seq_along(comp)) {
  if (is.character(components)) components <- match(components, comp)
  pick_components(length(comp), components, default)
}

# One component of fit `object` by position or name.
pick_component <- function(object, component, name = "component") {
  comp <- names(object$values)
  k <- if (is.character(component)) match(component, comp) else component
  if (!is_whole(k) || k < 1 || k > length(comp)) {
    argument_error(sprintf("`%s` must be one component, a position from 1 to %d or a name such as \"C1\".",
                           name, length(comp)))
  }
  as.integer(k)
}

# Inputs by name or position among `inputs`, as names: one, or with `several`
# any number of different ones (all of them for NULL).
pick_inputs <- function(inputs, chosen, name, several = FALSE) {
  if (several && is.null(chosen)) return(inputs)
  i <- if (is.numeric(chosen)) inputs[chosen] else chosen
  ok <- is.character(i) && length(i) >= 1L && all(i %in% inputs) && !anyDuplicated(i) &&
    (several || length(i) == 1L)
  if (!ok) {
    argument_error(sprintf("`%s` must name or number %s among %s.", name,
                           if (several) "different inputs" else "one input",
                           toString(sprintf("\"%s\"", inputs))))
  }
  i
}
