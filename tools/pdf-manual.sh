#!/usr/bin/env bash
# Exit status 0 when this machine can typeset the package's PDF manual the
# way R CMD check does (R CMD Rd2pdf with R_RD4PDF, times,hyper as
# tools/cran-check.sh sets it); otherwise prints why on one line and exits 1.
#
#   bash tools/pdf-manual.sh
#
# A one-page manual is built rather than looking for files one by one: a
# pdflatex without TeX's recommended fonts (texlive-latex-base alone) fails
# only when it loads the Times metrics, and what else the manual needs
# (hyperref, the Type 1 fonts and their map, makeindex) is tried the same way.
set -u
command -v pdflatex > /dev/null || { echo "no pdflatex"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/probe.Rd" <<'EOF'
\name{probe}
\alias{probe}
\title{Probe}
\description{Text, \code{code}, \bold{bold}, \emph{emphasis}, \eqn{\alpha}.}
\examples{x <- 1}
EOF
if (cd "$dir" && R_RD4PDF=${R_RD4PDF:-times,hyper} R CMD Rd2pdf --batch --no-preview --force \
      --output=probe.pdf probe.Rd > probe.log 2>&1) && [ -s "$dir/probe.pdf" ]; then
  exit 0
fi
# The first LaTeX error says most ("Font T1/ptm/m/n/10=ptmr8t ... not loadable").
why=$(grep -m1 -E '^! (LaTeX Error|Font .* not loadable)' "$dir/probe.log" ||
      grep -m1 '^! ' "$dir/probe.log" || tail -1 "$dir/probe.log")
echo "pdflatex cannot typeset the manual: ${why#! }"
exit 1
