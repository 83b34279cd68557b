#!/usr/bin/env bash
# Valgrind memcheck of the tests that reach the compiled routine
# (tools/run-tests.R --native) and of a short bad-input sweep, with a summary
# restricted to errors and leaks that have a frame in the package
# (tarnwick.so, or a source file of src/).
# CI runs it (.ci/run). valgrind runs a process's threads one at a time, so
# it takes about as long on 2 cores as on 15.
#
#   bash tools/valgrind.sh [--calls=N]     (sweep calls, default 300)
#   VALGRIND_DIR=/tmp/tarnwick-valgrind    (work dir: library and logs)
#
# The package is installed from the working tree into a private library with
# R's usual flags (-g -O2), and R runs as
#   R -d "valgrind --tool=memcheck --leak-check=full --num-callers=40 ..."
# (R itself is not built for valgrind, so its own reports are counted apart;
# child R processes that some tests start are not traced.) Exit status 1 if
# any invalid read or write, use of uninitialised values, invalid free, or
# definitely or indirectly lost block has a frame in the package.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=${VALGRIND_DIR:-/tmp/tarnwick-valgrind}
calls_arg=${1:---calls=300}
if ! command -v valgrind >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; fi
  command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)"; exit 2; }
fi
rm -rf "$work"
mkdir -p "$work/lib" "$work/pkg"
tar -C "$here" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/pkg" -xf -
R CMD INSTALL --library="$work/lib" "$work/pkg" > "$work/build.log" 2>&1 || {
  tail -20 "$work/build.log"; echo "valgrind: build FAILED"; exit 1; }

vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect --num-callers=40"
vg="$vg --track-origins=yes --error-limit=no"
export R_LIBS="$work/lib" OPENBLAS_NUM_THREADS=1 NOT_CRAN=true TARNWICK_MEMCHECK=1
status=0

echo "valgrind: tests of the compiled routine (OMP_NUM_THREADS=2)"
start=$SECONDS
OMP_NUM_THREADS=2 R -d "$vg --log-file=$work/tests.vg" --vanilla -f "$work/pkg/tools/run-tests.R" \
  --args "$work/pkg/tests/testthat" valgrind --native \
  > "$work/tests.log" 2>&1 || status=1
grep "^valgrind tests:" "$work/tests.log" || { echo "valgrind: test run did not finish"; status=1; }
grep -q "^valgrind tests: [0-9]* passed, 0 failed" "$work/tests.log" || status=1
echo "valgrind: test suite took $((SECONDS - start))s"

echo "valgrind: sweep (OMP_NUM_THREADS=4, $calls_arg)"
start=$SECONDS
OMP_NUM_THREADS=4 R -d "$vg --log-file=$work/sweep.vg" --vanilla -f "$work/pkg/tools/sweep.R" \
  --args "$calls_arg" --rounds=2 --no-rss > "$work/sweep.log" 2>&1 || status=1
grep -E "^(violations|sweep:)" "$work/sweep.log" || { echo "valgrind: sweep did not finish"; status=1; }
echo "valgrind: sweep took $((SECONDS - start))s"

# A frame is the package's when it is in tarnwick.so without debug info, or
# (with -g, as R builds it) when its source file is one of src/.
ours_pattern="tarnwick[.]so|[(]($(cd "$work/pkg/src" && ls *.cpp *.h | sed 's/[.]/[.]/' | paste -sd'|')):[0-9]+[)]"

# One block per error or leak record: the lines from its first line to the
# next line that holds only the pid prefix.
summarise() {
  awk -v name="$2" -v ours_pattern="$ours_pattern" '
    function flush() {
      if (block == "") return
      kind = first
      sub(/^==[0-9]+== /, "", kind)
      if (kind ~ /^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination)/ ||
          kind ~ /(definitely|indirectly) lost/) {
        if (block ~ ours_pattern) { ours++; print "  ours: " kind; print block > "/dev/stderr" }
        else others++
      }
      block = ""; first = ""
    }
    /^==[0-9]+== $/ { flush(); next }
    /^==[0-9]+== / { if (block == "") first = $0; block = block "\n" $0 }
    END {
      flush()
      printf "  %s: %d report(s) with a frame in the package, %d from R or other libraries\n", name, ours, others
      exit ours > 0
    }' "$1"
}
for f in tests sweep; do
  grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:" "$work/$f.vg" | sed "s/^/  $f: /"
  summarise "$work/$f.vg" "$f" 2> "$work/$f.ours" || status=1
done
[ $status -eq 0 ] && echo "valgrind: OK" || { echo "valgrind: FAILED (see $work/*.ours, $work/*.vg)"; }
exit $status
