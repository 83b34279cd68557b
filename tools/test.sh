#!/usr/bin/env bash
# Runs the test suite against a fresh install of this tree, with a two-thread
# team (tests that need other team sizes start child R processes of their
# own), and ends with the line "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
if ! R CMD INSTALL --preclean --library="$lib" . >"$lib/install.log" 2>&1; then
  cat "$lib/install.log"
  exit 1
fi
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" OMP_NUM_THREADS=2 NOT_CRAN=true Rscript tools/run-tests.R tests/testthat
