# Runs the test suite in DIR against the installed tarnwick and prints
# "[LABEL tests: ]N passed, N failed, N skipped"; exit status 1 on a failure.
#   Rscript tools/run-tests.R DIR [LABEL] [--native]
# --native runs only the files that reach the compiled routine: calcNormS()
# itself and the classic route (method = "gram") that calls it. The rest of
# the package is R and LAPACK, which valgrind, the sanitizers and the thread
# guard have nothing of ours to look at in; under valgrind it would cost the
# better part of an hour.
args <- commandArgs(trailingOnly = TRUE)
native <- "--native" %in% args
args <- setdiff(args, "--native")
native_files <- c("blas-threads", "call-entry", "driver", "fork", "hogsvd", "hogsvd-accuracy",
                  "hogsvd-methods", "hogsvd-objects", "interrupt", "jobs", "phases", "robustness")
filter <- if (native) paste0("^(", paste(native_files, collapse = "|"), ")$")
prefix <- if (length(args) > 1) paste0("\n", args[2], " tests: ") else ""
results <- as.data.frame(testthat::test_dir(args[1], filter = filter, package = "tarnwick",
  load_package = "installed", reporter = if (nzchar(prefix)) "summary" else "progress",
  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%s%d passed, %d failed, %d skipped\n", prefix, sum(results$passed), failed,
            sum(results$skipped)))
quit(save = "no", status = as.integer(failed > 0))
