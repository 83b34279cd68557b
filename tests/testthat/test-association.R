# Association of the patterns v_k with sample covariates: each cell against
# base R's own tests, annotations from colData, print and plot.

# Twelve samples and inputs D_i = Q_i Sigma_i V' with planted patterns V:
# the first follows `group`, the others are independent of every covariate.
# `age` has a missing value, `site` three levels.
association_case <- function(seed = 61) {
  set.seed(seed)
  samples <- paste0("s", 1:12)
  group <- factor(rep(c("ctrl", "treated"), each = 6))
  V <- matrix(rnorm(144), 12)
  V[, 1] <- 2 * (group == "treated") + rnorm(12, sd = 0.3)
  sigma <- rbind(a = 2^(1:12), b = 2^(12:1) / 10)
  D <- lapply(c(a = "a", b = "b"), function(i) {
    m <- qr.Q(qr(matrix(rnorm(30 * 12), 30))) %*% diag(sigma[i, ]) %*% t(V)
    dimnames(m) <- list(NULL, samples)
    m
  })
  annotations <- data.frame(group = group, age = c(NA, runif(11, 30, 70)),
                            site = rep(c("x", "y", "z"), 4), treated = group == "treated",
                            row.names = samples)
  fit <- hogsvd(D)
  # The component that is the planted pattern.
  planted <- colnames(fit$v)[which.max(abs(stats::cor(fit$v, V[, 1])))]
  list(D = D, fit = fit, annotations = annotations, planted = planted)
}

test_that("each cell is the test base R gives, and the planted component alone is found", {
  case <- association_case()
  fit <- case$fit
  ann <- case$annotations
  cells <- list(
    parametric = function(v, y) {
      if (is.numeric(y)) {
        t <- stats::cor.test(v, y)
        c(estimate = unname(t$estimate), effect = unname(t$estimate)^2, p = t$p.value)
      } else {
        a <- stats::anova(stats::lm(v ~ factor(y)))
        c(estimate = NA, effect = a[1, "Sum Sq"] / sum(a[, "Sum Sq"]), p = a[1, "Pr(>F)"])
      }
    },
    rank = function(v, y) {
      if (is.numeric(y)) {
        t <- stats::cor.test(v, y, method = "spearman", exact = FALSE)
        c(estimate = unname(t$estimate), effect = unname(t$estimate)^2, p = t$p.value)
      } else {
        t <- stats::kruskal.test(v, factor(y))
        c(estimate = NA, effect = unname(t$statistic) / (length(v) - 1), p = t$p.value)
      }
    })
  for (method in names(cells)) {
    res <- associate(fit, ann, method = method)
    expect_identical(nrow(res), 12L * 4L)
    for (r in seq_len(nrow(res))) {
      y <- ann[[res$covariate[r]]]
      ok <- !is.na(y)
      ref <- cells[[method]](fit$v[ok, res$component[r]], y[ok])
      expect_equal(unlist(res[r, c("estimate", "effect", "p_value")]), ref, ignore_attr = TRUE,
                   tolerance = 1e-8)
      expect_identical(res$n[r], sum(ok))
    }
    expect_equal(res$p_adjusted, stats::p.adjust(res$p_value, "BH"))
  }
  holm <- associate(fit, ann, adjust = "holm")
  expect_equal(holm$p_adjusted, stats::p.adjust(holm$p_value, "holm"))
  # Components by name, in the order given.
  two <- associate(fit, ann, components = c("C3", "C1"))
  expect_identical(unique(two$component), c("C3", "C1"))
  expect_equal(two$p_value[two$component == "C1"], holm$p_value[holm$component == "C1"])
  res <- associate(fit, ann)
  hits <- res[res$p_adjusted <= 0.05, ]
  expect_setequal(hits$covariate, c("group", "treated"))
  expect_identical(unique(hits$component), case$planted)
  expect_identical(unique(res$kind[res$covariate %in% c("group", "site", "treated")]), "factor")
  expect_identical(res$test[1:4], c("anova", "pearson", "anova", "anova"))
})

test_that("a covariate that cannot be tested gets NA rows and leaves the others as they were", {
  case <- association_case()
  ref <- associate(case$fit, case$annotations)
  expect_warning(res <- associate(case$fit, cbind(case$annotations, one = "a")),
                 "Covariate \"one\" of the annotations has one level")
  one <- res[res$covariate == "one", ]
  expect_identical(nrow(one), 12L)
  expect_true(all(is.na(one[c("estimate", "effect", "p_value", "p_adjusted")])))
  expect_identical(one$n, rep(12L, 12))
  # The adjustment counts only the tests made.
  kept <- as.data.frame(res[res$covariate != "one", ])
  rownames(kept) <- NULL
  expect_equal(kept, as.data.frame(ref), ignore_attr = TRUE)
})

test_that("annotations are matched by row name, and come from colData()", {
  skip_if_not_installed("SummarizedExperiment")
  case <- association_case()
  ref <- associate(case$fit, case$annotations)
  shuffled <- case$annotations[c(12:1, 1), ]
  rownames(shuffled)[13] <- "extra"
  expect_message(res <- associate(case$fit, shuffled),
                 "1 of the 13 rows of `annotations` match no column of the fit and are not used (\"extra\"",
                 fixed = TRUE)
  expect_equal(res, ref)
  # Unnamed rows go by position.
  unnamed <- case$annotations
  rownames(unnamed) <- NULL
  expect_equal(associate(case$fit, unnamed), ref)
  se <- lapply(case$D, function(m) {
    SummarizedExperiment::SummarizedExperiment(list(x = m),
                                               colData = S4Vectors::DataFrame(case$annotations))
  })
  expect_equal(associate(case$fit, x = se), ref)
  expect_equal(associate(case$fit, x = se$b), ref)
  expect_equal(associate(case$fit, S4Vectors::DataFrame(case$annotations)), ref)
})

test_that("the print lists the significant tests and the plot shows the chosen components", {
  case <- association_case()
  res <- associate(case$fit, case$annotations, components = 1:6)
  expect_snapshot(print(res))
  expect_snapshot(print(res, alpha = 1e-12))
  # Some of its columns print as a data frame.
  expect_snapshot(print(res[res$p_adjusted <= 0.05, c("component", "covariate", "p_adjusted")]))
  # A pdf device: png's fonts come through fontconfig, whose caches a leak
  # checker reports.
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path, 6, 4)
  expect_identical(withVisible(plot(res))$visible, FALSE)
  plot(res, components = c("C2", "C1"), legend = FALSE, alpha = 0.2)
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
})

test_that("sample scores are drawn coloured by a factor or a numeric covariate", {
  case <- association_case()
  fit <- case$fit
  ann <- case$annotations
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  by_group <- plot_samples(fit, c("C2", "C1"), by = "group", annotations = ann)
  expect_identical(by_group$scores, fit$v[, c("C2", "C1")])
  # One colour per level, given or the defaults.
  expect_identical(lengths(lapply(split(by_group$col, ann$group), unique)), c(ctrl = 1L, treated = 1L))
  given <- plot_samples(fit, 1:2, by = 1, annotations = ann, col = c("red", "blue"))
  expect_identical(given$col, c("red", "blue")[as.integer(ann$group)])
  # A numeric covariate: its smallest and largest values at the two ends of
  # the scale, the sample missing it grey.
  by_age <- plot_samples(fit, 1:2, by = "age", annotations = ann, col = c("white", "grey50", "black"))
  expect_identical(by_age$col[is.na(ann$age)], "grey60")
  expect_identical(by_age$col[c(which.min(ann$age), which.max(ann$age))], c("white", "black"))
  expect_identical(plot_samples(fit, 1:2)$col, rep("black", 12))
})

test_that("sample scores and patterns share their colours, and no level is coloured as missing", {
  case <- association_case()
  ann <- case$annotations
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  patterns <- function(by) {
    tarnwick:::plot_patterns(case$fit, 1:2, 1L, 20L, NULL, TRUE, list(), by = by,
                             annotations = ann)
  }
  for (by in c("group", "age", "site")) {
    expect_identical(plot_samples(case$fit, 1:2, by = by, annotations = ann)$col, patterns(by)$col)
  }
  # Nine levels and a missing value: nine colours, none the grey of missing.
  nine <- tarnwick:::sample_colours(data.frame(g = c(letters[1:9], NA)), NULL)
  expect_identical(nine$point[10], "grey60")
  expect_length(unique(nine$key_col), 9L)
  grey <- c(grDevices::col2rgb("grey60"))
  expect_false(any(colSums(abs(grDevices::col2rgb(nine$key_col) - grey)) == 0))
})

# Six samples, two inputs of 300 rows: pattern V1 strong in input a alone,
# V3 in b alone, V2 in both, the rest weak; and its assessment.
carrier_case <- function(rows = function(i) paste0(i, seq_len(300))) {
  set.seed(62)
  n <- 6
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  strength <- rbind(a = c(4, 3, 0.3, 0.3, 0.3, 0.3), b = c(0.3, 3, 4, 0.3, 0.3, 0.3))
  D <- lapply(c(a = "a", b = "b"), function(i) {
    m <- matrix(rnorm(300 * n), 300) %*% diag(strength[i, ]) %*% t(V) + matrix(rnorm(300 * n), 300)
    dimnames(m) <- list(rows(i), paste0("s", seq_len(n)))
    m
  })
  fit <- hogsvd(D)
  list(D = D, V = V, fit = fit, assessment = assess(fit, D, B = 20, null = 20, noise = 39, seed = 5))
}

test_that("an assessment chooses the components that carry signal, and must be the fit's", {
  case <- carrier_case()
  D <- case$D
  fit <- case$fit
  a <- case$assessment
  n <- 6
  signal <- a$table$component[a$table$class != "noise"]
  expect_true(length(signal) > 0L && length(signal) < n)
  ann <- data.frame(g = gl(2, 3), x = seq_len(n), row.names = paste0("s", seq_len(n)))
  assoc <- associate(fit, ann, assessment = a)
  expect_identical(unique(assoc$component), signal)
  expect_identical(assoc$class, a$table[assoc$component, "class"])
  # The patterns tested are the assessment's (a split component's own direction).
  turned <- a
  turned$v[, signal[1]] <- -a$v[, signal[1]]
  on_x <- assoc$component == signal[1] & assoc$covariate == "x"
  expect_equal(associate(fit, ann, assessment = turned)$estimate[on_x], -assoc$estimate[on_x])
  # Components given are tested as given; the p-values adjusted over them alone.
  expect_identical(unique(associate(fit, ann, components = 1:2, assessment = a)$component), c("C1", "C2"))
  if (requireNamespace("limma", quietly = TRUE)) {
    sets <- list(first = paste0("a", 1:20))
    res <- suppressMessages(suppressWarnings(enrichment(fit, sets, assessment = a)))
    # Each signal component in at least one input (the inputs that carry it).
    expect_setequal(unique(res$component), signal)
  }
  other <- hogsvd(lapply(D, function(m) m[-1L, ]))
  all_noise <- a
  all_noise$table$class[] <- "noise"
  expect_snapshot(error = TRUE, {
    associate(other, ann, assessment = a)
    associate(fit, ann, assessment = fit)
    associate(fit, ann, assessment = all_noise)
  })
})

test_that("enrichment() with an assessment tests each component in the inputs that carry it", {
  skip_if_not_installed("limma")
  # The same row names in both inputs, so that every set matches in each.
  case <- carrier_case(function(i) paste0("g", seq_len(300)))
  fit <- case$fit
  a <- case$assessment
  planted <- colnames(fit$v)[apply(abs(stats::cor(fit$v, case$V[, 1:3])), 2L, which.max)]
  sets <- list(first = paste0("g", 1:20), later = paste0("g", 101:130))
  pairs <- function(res) sort(unique(paste(res$component, res$input)))
  expect_message(res <- enrichment(fit, sets, assessment = a),
                 "2 of the 6 (component, input) pairs left out", fixed = TRUE)
  expect_identical(pairs(res), sort(paste(planted[c(1, 2, 2, 3)], c("a", "a", "b", "b"))))
  # Each pair's rows are those of a call that names the pair.
  for (p in split(res, paste(res$component, res$input))) {
    alone <- enrichment(fit, sets, components = p$component[1], inputs = p$input[1])
    expect_equal(p, alone, ignore_attr = TRUE)
  }
  # The pairs are those where the assessment finds the input carries the
  # component; one saved before it kept them finds the same from its shares.
  carried <- a
  carried$carries["b", planted[1]] <- TRUE
  expect_identical(pairs(suppressMessages(enrichment(fit, sets, assessment = carried))),
                   sort(c(pairs(res), paste(planted[1], "b"))))
  saved <- a
  saved$carries <- NULL
  expect_identical(pairs(suppressMessages(enrichment(fit, sets, assessment = saved))), pairs(res))
  # Components chosen keep the pairing; inputs named test every pair, without the message.
  expect_message(one <- enrichment(fit, sets, components = planted[1], assessment = a),
                 "1 of the 2 (component, input) pairs", fixed = TRUE)
  expect_identical(pairs(one), paste(planted[1], "a"))
  named <- expect_silent(enrichment(fit, sets, inputs = c("a", "b"), assessment = a))
  expect_identical(length(pairs(named)), 6L)
  expect_snapshot(error = TRUE, enrichment(fit, sets, components = "C6", assessment = a))
})
