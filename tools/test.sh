#!/usr/bin/env bash
# Runs the test suite against a fresh install of this tree, with a two-thread
# team (tests that need other team sizes start child R processes of their
# own), and ends with the line "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
if ! R CMD INSTALL --library="$lib" . >"$lib/install.log" 2>&1; then
  cat "$lib/install.log"
  exit 1
fi
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" OMP_NUM_THREADS=2 NOT_CRAN=true Rscript -e '
  results <- as.data.frame(testthat::test_dir("tests/testthat", package = "tarnwick",
    load_package = "installed", stop_on_failure = FALSE))
  failed <- sum(results$failed) + sum(results$error)
  cat(sprintf("%d passed, %d failed\n", sum(results$passed), failed))
  quit(save = "no", status = as.integer(failed > 0))'
