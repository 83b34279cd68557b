G <- cbind(rep(1 / 3, 3), rep(1 / 3, 3), c(1, 0, 0), c(0, 1, 0), c(0.5, 0.3, 0.2))
rownames(G) <- c("a", "b", "c")
D <- planted(G, c(6, 7, 8), seed = 21)
fit <- hogsvd(D, weight = 1)

test_that("every plot view draws and returns the object", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  views <- list(list(), list(components = 1:3, legend = FALSE), list(type = "values"),
                list(type = "values", components = c(TRUE, FALSE, TRUE, TRUE, FALSE)),
                list(type = "patterns"), list(type = "patterns", components = 1:2),
                list(type = "features"), list(type = "features", components = 3, input = "c", top = 4))
  for (args in views) expect_identical(do.call(plot, c(list(fit), args)), fit)
  # Without a weight lambda_max is infinite.
  set.seed(24)
  plain <- hogsvd(list(matrix(rnorm(40), 10), matrix(rnorm(48), 12)))
  expect_identical(plot(plain, "values"), plain)
  expect_error(plot(fit, components = 7), "among 1 to 5")
  expect_error(plot(fit, "features", components = 1:2), "one component")
  expect_error(plot(fit, "features", input = "z"), "one input among")
  for (top in list(2.5, Inf, 0)) {
    expect_error(plot(fit, "features", top = top), "^`top` must be a single whole number, at least 1\\.$")
  }
  expect_error(plot(hogsvd(D, weight = 1, u = FALSE), "features"), "u = FALSE")
})

# A view's own layout values: what it draws, where its key went, its note.
view_layout <- function(view, x, ..., components = NULL, input = 1L, top = 20L, col = NULL) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- get(paste0("plot_", view), asNamespace("tarnwick"))(
    x, components = components, input = input, top = top, col = col, legend = TRUE,
    labels = list(), ...)
  c(drawn, list(usr = graphics::par("usr")))
}

test_that("axes are ticked at whole components and across the whole range drawn", {
  index_ticks <- tarnwick:::index_ticks
  expect_identical(index_ticks(1:2), 1:2) # no 1.5 between two components
  expect_identical(index_ticks(c(1L, 3L, 4L)), c(1L, 3L, 4L))
  long <- index_ticks(1:76) # the points run to 76: so does the axis
  expect_identical(range(long), c(1, 76))
  expect_true(all(long == round(long)) && all(diff(long) > 3))
  # Log axes reach the top of the range: 3436 and 15360 above the last tick.
  cases <- list(list(limits = c(1, 3436), top = 3000), list(limits = c(1, 15360), top = 10000),
                list(limits = c(0.5, 4), top = 2), list(limits = c(1e-15, 1e3), top = 1e3))
  for (case in cases) {
    at <- tarnwick:::log_ticks(case$limits)
    expect_identical(max(at), case$top)
    expect_true(all(at >= case$limits[1L] & at <= case$limits[2L]))
    expect_gte(length(at), 3L)
  }
  # All eigenvalues 1: the limits still span an axis, and the plot does not warn.
  limits <- tarnwick:::log_limits(1 + c(-2, 0, 2) * .Machine$double.eps)
  expect_true(limits[1L] < 0.96 && limits[2L] > 1.04)
  expect_true(1 %in% tarnwick:::log_ticks(limits))
})

test_that("the share scale is centred on an equal share 1/N", {
  col <- grDevices::hcl.colors(50L, "PRGn")
  for (N in c(2, 3, 8)) {
    breaks <- tarnwick:::share_breaks(N, length(col))
    expect_identical(range(breaks), c(0, 1))
    expect_equal(breaks[26L], 1 / N)
    colour <- tarnwick:::share_colour(c(0, 1 / N - 1e-9, 1 / N + 1e-9, 1), N, col)
    expect_identical(colour, col[c(1L, 25L, 26L, 50L)])
  }
})

test_that("the shares view draws the subspace band only when something is marked", {
  set.seed(25)
  mixed <- hogsvd(list(a = matrix(rnorm(80), 40), b = matrix(rnorm(60), 30)))
  expect_false(any(mixed$common) || any(!is.na(mixed$isolated)))
  # The image spans exactly the inputs' rows, and the band above them.
  expect_identical(view_layout("shares", mixed)$usr[4L], 2.5)
  expect_identical(view_layout("shares", fit)$usr[4L], 4.1)
})

test_that("the explained view's scale runs from none to the largest fraction drawn", {
  for (k in list(NULL, 3:5)) {
    drawn <- view_layout("explained", fit, components = k)
    largest <- max(fit$explained[, if (is.null(k)) TRUE else k])
    expect_identical(range(drawn$breaks), c(0, largest))
    expect_identical(drawn$keys[3L], sprintf("explained %s (largest)", format(largest, digits = 3L)))
  }
  # The shares keep their own scale, centred on 1/N.
  expect_identical(view_layout("shares", fit)$breaks, tarnwick:::share_breaks(3, 50L))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit, "explained", components = 2:4, legend = FALSE), fit)
})

test_that("the features view keeps its key clear of the bars and names every row", {
  set.seed(26)
  x <- list(a = matrix(rnorm(400 * 4), 400), b = matrix(rnorm(300 * 4), 300))
  rownames(x$a) <- sprintf("gene%03d", 1:400)
  named <- hogsvd(x)
  drawn <- view_layout("features", named)
  expect_true(any(drawn$bars < 0) && any(drawn$bars > 0))
  # The key lies above the plotting region, where no bar reaches.
  expect_gte(drawn$key$top - drawn$key$h, drawn$usr[4L])
  # Rows named NA or "" are labelled by their number.
  lead <- order(abs(named$u$a[, 1]), decreasing = TRUE)[1:2]
  rownames(named$u$a)[lead] <- c(NA, "")
  labels <- view_layout("features", named)$labels
  expect_identical(rev(labels)[1:2], sprintf("row %d", lead))
})

test_that("the features view draws no bars for a component an input does not carry", {
  unused <- fit
  unused$u$b[, 3] <- NA
  drawn <- view_layout("features", unused, components = 3, input = "b")
  expect_length(drawn$bars, 0L)
  expect_snapshot(cat(drawn$note))
  # Another input's column is still drawn.
  expect_length(view_layout("features", unused, components = 3, input = "a")$bars, 6L)
})

test_that("the features view draws only the rows kept, however many are asked for", {
  x <- list(a = matrix(c(NA, 1, 2, 3, 4, 5), 3), b = matrix(c(2, 7, 1, 8, 2, 8), 3))
  kept <- hogsvd(x, na = "omit", weight = 1)
  drawn <- view_layout("features", kept, input = "a", top = 3L)
  expect_setequal(drawn$labels, c("row 2", "row 3"))
  expect_equal(sort(unname(drawn$bars)), sort(kept$sigma["a", 1] * kept$u$a[2:3, 1]))
})

test_that("the patterns view leaves the x label clear of turned sample names", {
  v <- fit$v
  rownames(v) <- sprintf("sample_%02d", seq_len(nrow(v)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  graphics::plot.new()
  line <- graphics::par("mai")[1L] / graphics::par("mar")[1L] # inches per margin line
  names_end <- graphics::par("mgp")[2L] + max(graphics::strwidth(rownames(v), "inches")) / line
  expect_gt(tarnwick:::column_margin(v) - 1.5, names_end + 0.5)
  # More than four patterns: one panel each.
  set.seed(27)
  many <- hogsvd(list(matrix(rnorm(40 * 8), 40), matrix(rnorm(30 * 8), 30)))
  expect_identical(plot(many, "patterns", components = 1:8), many)
})

test_that("an assessment's plot lays out one legible panel per chosen input", {
  layout_of <- tarnwick:::assessment_layout
  expect_identical(layout_of(TRUE, 2L)$matrix, matrix(1:4, 4L, 1L))
  expect_identical(layout_of(FALSE, 1L)$matrix, matrix(1:2, 2L, 1L))
  # Eight inputs: two columns of four below the eigenvalues, the key on top.
  eight <- layout_of(TRUE, 8L)
  expect_identical(eight$matrix, rbind(c(1L, 1L), c(2L, 2L), matrix(3:10, 4L, 2L, byrow = TRUE)))
  expect_length(eight$heights, 6L)
  expect_identical(layout_of(TRUE, 5L)$matrix[5L, ], c(7L, 0L))
})

test_that("an assessment's plot draws chosen inputs and all eigenvalues 1 without a warning", {
  set.seed(28)
  R <- matrix(rnorm(9), 3)
  x <- list(a = qr.Q(qr(matrix(rnorm(30), 10))) %*% R, b = qr.Q(qr(matrix(rnorm(30), 10))) %*% R)
  a <- assess(hogsvd(x), x, B = 20, null = 20, seed = 1)
  values <- c("lambda", "lambda_lower", "lambda_upper", "null_lower", "null_upper")
  a$table[values] <- 1 + c(-2, 0, 2) * .Machine$double.eps
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(expect_identical(plot(a), a))
  expect_identical(plot(a, which = "shares", inputs = "b", components = 2:3), a)
  expect_identical(plot(a, which = "lambda"), a) # a key without the equal share
  expect_identical(graphics::par("mfrow"), c(1L, 1L)) # the caller's panels are back
})

test_that("plot arguments are checked, naming the argument", {
  set.seed(29)
  x <- list(a = matrix(rnorm(60), 20), b = matrix(rnorm(45), 15))
  a <- assess(hogsvd(x), x, B = 20, null = 20, seed = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_snapshot(error = TRUE, {
    plot(fit, type = 1)
    plot(fit, type = c("shares", "values"))
    plot(fit, type = "bars")
    plot(fit, legend = NA)
    plot(a, which = "values")
    plot(a, inputs = "z")
    plot(a, inputs = c(1, 1))
    plot(a, components = 4)
  })
})

# The five columns of `fit` annotated: a factor and a number, each missing
# for one sample, and a factor of six levels.
by_annotations <- data.frame(group = c("a", "b", NA, "a", "b"), age = c(30, NA, 50, 70, 40),
                             site = factor(c("u", "v", "w", "x", "y"), levels = c(letters[21:26])))

test_that("the patterns view groups or colours the samples by a covariate, the missing ones apart", {
  # Each case: the covariate, the components, and the group each sample is
  # drawn in (NULL for a numeric covariate, drawn in column order).
  cases <- list(
    list(by = "group", components = 1L, group = c("a", "b", "missing", "a", "b")),
    list(by = 1L, components = 1:4, group = c("a", "b", "missing", "a", "b")),
    list(by = "site", components = 1:4, group = c("u", "v", "w", "x", "y")),
    list(by = "age", components = 1L, group = NULL),
    list(by = "age", components = 1:4, group = NULL))
  for (case in cases) {
    drawn <- expect_no_warning(view_layout("patterns", fit, components = case$components,
                                           by = case$by, annotations = by_annotations))
    expect_identical(drawn$values, fit$v[, case$components, drop = FALSE])
    expect_identical(drawn$group, case$group)
  }
  # One colour per level, the sample missing it grey.
  by_group <- view_layout("patterns", fit, by = "group", annotations = by_annotations)
  expect_identical(by_group$col[c(1, 4)], rep(by_group$col[1], 2))
  expect_identical(by_group$col[c(2, 5)], rep(by_group$col[2], 2))
  expect_false(by_group$col[1] == by_group$col[2])
  expect_identical(by_group$col[3], "grey60")
  # A numeric covariate: its ends at the ends of the given scale.
  by_age <- view_layout("patterns", fit, by = "age", annotations = by_annotations,
                        col = c("white", "grey50", "black"))
  expect_identical(by_age$col, c("white", "grey60", "grey50", "black", "white"))
  # The key counts the samples of each level and those missing the covariate.
  colours <- tarnwick:::sample_colours(by_annotations["group"], NULL)
  expect_identical(tarnwick:::key_labels(colours), c("a (2)", "b (2)", "missing (1)"))
  colours <- tarnwick:::sample_colours(by_annotations["age"], NULL)
  expect_identical(tarnwick:::key_labels(colours), c("30", "50", "70", "missing (1)"))
})

test_that("the patterns view by a covariate goes through plot(), without random numbers", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  set.seed(30)
  seed <- .Random.seed
  # The points of a level are spread sideways evenly, not by jitter().
  expect_identical(plot(fit, "patterns", by = "group", annotations = by_annotations, legend = FALSE),
                   fit)
  expect_identical(.Random.seed, seed)
  # Without `by` the annotations are not needed.
  expect_identical(plot(fit, "patterns", annotations = by_annotations), fit)
  # Three hundred samples of six levels, one missing.
  set.seed(31)
  x <- list(a = matrix(rnorm(400 * 300), 400), b = matrix(rnorm(350 * 300), 350))
  big <- hogsvd(x)
  ann <- data.frame(level = replace(rep(letters[1:6], 50), 7, NA), age = replace(runif(300), 3, NA))
  for (by in names(ann)) expect_no_warning(plot(big, "patterns", by = by, annotations = ann))
})

test_that("the patterns view takes the annotations from colData(data)", {
  skip_if_not_installed("SummarizedExperiment")
  se <- lapply(D, function(m) {
    SummarizedExperiment::SummarizedExperiment(list(x = m),
                                               colData = S4Vectors::DataFrame(by_annotations))
  })
  drawn <- view_layout("patterns", fit, by = "group", data = se)
  expect_identical(drawn$group, c("a", "b", "missing", "a", "b"))
})

test_that("the patterns view by a covariate gives the association errors", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_snapshot(error = TRUE, {
    plot(fit, "patterns", by = "sex", annotations = by_annotations)
    plot(fit, "patterns", by = 4, annotations = by_annotations)
    plot(fit, "patterns", by = 1.5, annotations = by_annotations)
    plot(fit, "patterns", by = "group", annotations = rbind(by_annotations, by_annotations[1, ]))
    plot(fit, "patterns", by = "group")
    plot(fit, "patterns", by = "group", data = D)
  })
})
