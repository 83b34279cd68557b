#!/usr/bin/env bash
# Sets tarnwick up on a fresh machine: the R packages it needs, the package
# itself (built first, so that its vignette is installed too), and a first
# example. Says what it is doing before each step and shows the build's and
# install's own step lines as they start (tools/steps.sh); their whole output
# goes to a log, shown when they fail.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/steps.sh
say() { echo "install: $*"; }
say "checking the R packages tarnwick needs (tools/install-deps.R) ..."
Rscript tools/install-deps.R
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
run() {  # run WHAT COMMAND...: in the build directory, its steps shown
  local what=$1 start=$SECONDS
  shift
  say "$what ..."
  (cd "$build" && run_steps install: "$build/log" "$@") || { say "$what FAILED"; exit 1; }
  say "$what: done in $((SECONDS - start))s"
}
run "building the package (with its vignette)" R CMD build "$PWD"
tarball=$(cd "$build" && ls tarnwick_*.tar.gz)
run "installing $tarball" R CMD INSTALL "$tarball"
say "running example(hogsvd) ..."
Rscript -e 'library(tarnwick); example(hogsvd)'
