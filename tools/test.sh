#!/usr/bin/env bash
# Runs the test suite against a fresh install of this tree, with a two-thread
# team (tests that need other team sizes start child R processes of their
# own), and ends with the line "N passed, N failed". Shows the install's own
# step lines as they start (tools/steps.sh); its whole output only when it
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/steps.sh
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
echo "test: installing the package into a temporary library ..."
start=$SECONDS
run_steps test: "$lib/install.log" R CMD INSTALL --preclean --library="$lib" . ||
  { echo "test: installing the package FAILED"; exit 1; }
echo "test: installed in $((SECONDS - start))s; running the tests (OMP_NUM_THREADS=2) ..."
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" OMP_NUM_THREADS=2 NOT_CRAN=true Rscript tools/run-tests.R tests/testthat
