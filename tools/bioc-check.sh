#!/usr/bin/env bash
# BiocCheck (Bioconductor's package guidelines) of the source tarball, offline.
#
#   bash tools/bioc-check.sh [TARBALL]       (default: builds one from this tree)
#   BIOC_CHECK_DIR=/tmp/tarnwick-bioc-check  (work dir: tarball, logs, BiocCheck's folder)
#
# BiocCheck comes from tools/install-deps.R --also=BiocCheck when it is
# missing (Debian's r-bioc-bioccheck as root with apt, else Bioconductor
# through BiocManager); when it cannot be had the check is skipped, with a
# message and exit status 0.
#
# The checks that would look things up on the web are left out, so that a
# machine without Bioconductor's website runs the rest to the end:
#   no-check-deprecated   (Bioconductor's package index: deprecated packages)
#   no-check-version-num  (which Bioconductor release is devel: odd or even y)
#   no-check-CRAN         (CRAN's index: is the name taken)
#   no-check-bioc-help    (the support site and mailing list registration)
# and the single-colon check (pkg:fun for pkg::fun) matches names against
# the installed packages instead of BiocManager::available(), which asks the
# repositories: a package the code could mean is installed.
#
# Prints BiocCheck's ERROR, WARNING and NOTE counts and each one's lines (its
# own progress goes to $BIOC_CHECK_DIR/bioccheck.log). Exit status 1 on any
# ERROR or WARNING, 2 when BiocCheck did not finish. The last line reads
# "bioc-check: OK (...)", "bioc-check: FAILED (...)" or "bioc-check: SKIPPED (...)".
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=${BIOC_CHECK_DIR:-/tmp/tarnwick-bioc-check}
tarball=${1:-}
[ -z "$tarball" ] || tarball=$(cd "$(dirname "$tarball")" && pwd)/$(basename "$tarball")
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 2

have_bioccheck() { Rscript -e 'quit(status = !requireNamespace("BiocCheck", quietly = TRUE))' 2> /dev/null; }
if ! have_bioccheck; then
  echo "bioc-check: installing BiocCheck (tools/install-deps.R --also=BiocCheck) ..."
  Rscript "$here/tools/install-deps.R" --also=BiocCheck
  have_bioccheck || { echo "bioc-check: SKIPPED (BiocCheck is not installed and could not be)"; exit 0; }
fi

if [ -z "$tarball" ]; then
  echo "bioc-check: building the tarball (with its vignette) ..."
  R CMD build "$here" > build.log 2>&1 || { tail -30 build.log; echo "bioc-check: FAILED (R CMD build)"; exit 2; }
  tarball=$work/$(ls tarnwick_*.tar.gz)
fi
[ -f "$tarball" ] || { echo "bioc-check: FAILED (no tarball $tarball)"; exit 2; }

echo "bioc-check: BiocCheck $(Rscript -e 'cat(format(packageVersion("BiocCheck")))') of $(basename "$tarball") ..."
start=$SECONDS
Rscript - "$tarball" "$work" 2> bioccheck.log <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
assignInNamespace("available", function(pattern = "", include_installed = TRUE)
  grep(pattern, rownames(installed.packages()), value = TRUE, ignore.case = TRUE), "BiocManager")
res <- BiocCheck::BiocCheck(args[1], checkDir = args[2], `no-check-deprecated` = TRUE,
                            `no-check-version-num` = TRUE, `no-check-CRAN` = TRUE,
                            `no-check-bioc-help` = TRUE)
kinds <- c(ERROR = "error", WARNING = "warning", NOTE = "note")
counts <- vapply(kinds, function(k) unname(res$getNum(k)), numeric(1))
cat(sprintf("bioc-check: %d ERROR(s), %d WARNING(s), %d NOTE(s)\n", counts[1], counts[2], counts[3]))
# Each with its first 10 detail lines; all of them are in BiocCheck's folder.
for (k in kinds) for (cond in res[[k]]) {
  lines <- trimws(unlist(cond), "right")
  lines <- lines[nzchar(lines)]
  more <- length(lines) - 11
  writeLines(c(lines[1], sprintf("    %s", head(lines[-1], 10)),
               if (more > 0) sprintf("    ... %d more lines", more)))
}
writeLines(paste(sprintf("%d %s", counts, names(counts)), collapse = ", "), "counts.txt")
quit(status = as.integer(any(counts[c("ERROR", "WARNING")] > 0)))
EOF
rc=$?
echo "bioc-check: took $((SECONDS - start))s (all lines: $work/tarnwick.BiocCheck/00BiocCheck.log)"
case $rc in
  0) echo "bioc-check: OK ($(cat counts.txt))" ;;
  1) echo "bioc-check: FAILED ($(cat counts.txt))" ;;
  *) tail -20 bioccheck.log
     echo "bioc-check: FAILED (BiocCheck did not finish, status $rc)"
     rc=2 ;;
esac
exit $rc
