# Runs the test suite in DIR against the installed tarnwick and prints
# "[LABEL tests: ]N passed, N failed, N skipped"; exit status 1 on a failure.
#   Rscript tools/run-tests.R DIR [LABEL]
args <- commandArgs(trailingOnly = TRUE)
prefix <- if (length(args) > 1) paste0("\n", args[2], " tests: ") else ""
results <- as.data.frame(testthat::test_dir(args[1], package = "tarnwick",
  load_package = "installed", reporter = if (nzchar(prefix)) "summary" else "progress",
  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%s%d passed, %d failed, %d skipped\n", prefix, sum(results$passed), failed,
            sum(results$skipped)))
quit(save = "no", status = as.integer(failed > 0))
