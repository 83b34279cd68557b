#!/usr/bin/env bash
# Builds the source tarball of this tree and runs R CMD check --as-cran on it.
# Fails on any ERROR or WARNING, and on any NOTE but the one a machine without
# access to the web cannot avoid:
#   "checking for future file timestamps ... NOTE / unable to verify current
#   time" (the check asks a web time service; --as-cran turns it on).
#
#   bash tools/cran-check.sh             (from any directory)
#   CRAN_CHECK_DIR=/tmp/tarnwick-cran-check (work dir: tarball, check logs)
#
# Needs what `Rscript tools/install-deps.R --check` installs: the packages in
# DESCRIPTION (Suggests too: the check stops without them), pandoc, qpdf,
# tidy and a LaTeX that can typeset the manual. Set here:
#   _R_CHECK_CRAN_INCOMING_REMOTE_=false: the remote incoming checks need
#     CRAN's web services beyond the package repository, doi.org (URL checks)
#     and Bioconductor's index; without them they fail or stall. (With them
#     they add the NOTE "New submission"; the Bioconductor Suggests need no
#     field, as R's standard repositories include Bioconductor's.)
#   R_RD4PDF=times,hyper: the PDF manual in Courier instead of Inconsolata,
#     whose LaTeX package is in the 500 MB texlive-fonts-extra; LaTeX errors
#     from the Rd files show all the same. When tools/pdf-manual.sh finds
#     that the manual cannot be typeset here (no pdflatex, or TeX without
#     its recommended fonts), the check runs with --no-manual and says why.
# The last line reads "cran-check: OK" or "cran-check: FAILED (...)".
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=${CRAN_CHECK_DIR:-/tmp/tarnwick-cran-check}
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

start=$(date +%s)
if ! R CMD build "$here" > build.log 2>&1; then
  tail -30 build.log
  echo "cran-check: FAILED (R CMD build, see $work/build.log)"
  exit 1
fi
tarball=$(ls tarnwick_*.tar.gz)
echo "cran-check: built $tarball in $(( $(date +%s) - start ))s"

export R_RD4PDF=${R_RD4PDF:-times,hyper}
manual=()
if ! why=$(bash "$here/tools/pdf-manual.sh"); then
  echo "cran-check: $why; the PDF manual is not checked (--no-manual)"
  manual=(--no-manual)
fi
start=$(date +%s)
_R_CHECK_CRAN_INCOMING_REMOTE_=false R CMD check --as-cran "${manual[@]}" "$tarball" > check.log 2>&1
echo "cran-check: R CMD check --as-cran took $(( $(date +%s) - start ))s"

Rscript - "$work/tarnwick.Rcheck/00check.log" <<'EOF'
log <- commandArgs(trailingOnly = TRUE)[1]
if (!file.exists(log) || !any(grepl("^Status: ", readLines(log)))) {
  cat("cran-check: FAILED (the check did not finish, see", dirname(dirname(log)), "check.log)\n")
  quit(status = 1)
}
res <- tools::check_packages_in_dir_details(logs = log)
res <- res[res$Status %in% c("ERROR", "WARNING", "NOTE"), ]
unavoidable <- res$Check == "for future file timestamps" & res$Status == "NOTE" &
  grepl("^unable to verify current time$", trimws(res$Output))
for (i in seq_len(nrow(res)))
  cat(sprintf("* checking %s ... %s%s\n%s\n", res$Check[i], res$Status[i],
              if (unavoidable[i]) " (cannot be avoided here, accepted)" else "", res$Output[i]))
# The log's own count guards against an entry the parser missed.
status <- sub("^Status: ", "", grep("^Status: ", readLines(log), value = TRUE)[1])
counted <- vapply(c("ERROR", "WARNING", "NOTE"), function(s) {
  n <- regmatches(status, regexpr(paste0("[0-9]+ ", s), status))
  if (length(n)) as.integer(sub(" .*", "", n)) else 0L
}, integer(1))
found <- table(factor(res$Status, levels = names(counted)))
bad <- res$Status[!unavoidable]
if (length(bad) || any(found != counted)) {
  cat(sprintf("cran-check: FAILED (Status: %s)\n", status))
  quit(status = 1)
}
cat(sprintf("cran-check: OK (Status: %s)\n", status))
EOF
