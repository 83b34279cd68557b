#!/usr/bin/env bash
# Sets tarnwick up on a fresh machine: the R packages it needs, the package
# itself, and a first example.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R
R CMD INSTALL .
Rscript -e 'library(tarnwick); example(calcNormS)'
