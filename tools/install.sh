#!/usr/bin/env bash
# Sets tarnwick up on a fresh machine: the R packages it needs, the package
# itself (built first, so that its vignette is installed too), and a first
# example.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
(cd "$build" && R CMD build "$OLDPWD" && R CMD INSTALL tarnwick_*.tar.gz)
Rscript -e 'library(tarnwick); example(hogsvd)'
