#!/usr/bin/env bash
# Sets tarnwick up on a fresh machine: the R packages it needs, the package
# itself (built first, so that its vignette is installed too), and a first
# example. Says what it is doing before each step; the build's and install's
# own output goes to a log, shown when they fail.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "install: $*"; }
say "checking the R packages tarnwick needs (tools/install-deps.R) ..."
Rscript tools/install-deps.R
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
run() {  # run WHAT COMMAND...: the command's output to a log, shown on failure
  local what=$1 start=$SECONDS
  shift
  say "$what ..."
  if ! (cd "$build" && "$@") > "$build/log" 2>&1; then
    cat "$build/log"
    say "$what FAILED"
    exit 1
  fi
  say "$what: done in $((SECONDS - start))s"
}
run "building the package (with its vignette)" R CMD build "$PWD"
tarball=$(cd "$build" && ls tarnwick_*.tar.gz)
run "installing $tarball" R CMD INSTALL "$tarball"
say "running example(hogsvd) ..."
Rscript -e 'library(tarnwick); example(hogsvd)'
