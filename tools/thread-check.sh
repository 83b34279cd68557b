#!/usr/bin/env bash
# Thread-safety check: no R API call may run on a worker thread of the team.
#
#   bash tools/thread-check.sh [--calls=N]   (sweep calls, default 1500)
#   THREAD_CHECK_DIR=/tmp/tarnwick-thread-check (work dir)
#
# Builds the package with tools/thread-guard.c linked in and every function
# that tarnwick.so imports from libR.so wrapped (-Wl,--wrap=NAME, through a
# private Makevars given as R_MAKEVARS_USER): a call on any thread but the one
# that loaded the library prints "tarnwick thread guard: ..." and aborts R.
# Then runs the tests that reach the compiled routine (tools/run-tests.R
# --native; their children use teams of 8 and 16), the
# sweep and a short hogsvd() sweep with OMP_NUM_THREADS=16. Exit status non-zero on any failure or hit.
# Not covered: R calls that Rcpp.so or the BLAS make on their own, and reads
# of R's global variables (R_NilValue, ...). x86-64 Linux with gcc only.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=${THREAD_CHECK_DIR:-/tmp/tarnwick-thread-check}
calls_arg=${1:---calls=1500}
rm -rf "$work"
mkdir -p "$work/plain" "$work/lib" "$work/pkg" "$work/guard"
tar -C "$here" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/pkg" -xf -

# The functions to guard: what a plain build imports from libR.so.
R CMD INSTALL --no-test-load --library="$work/plain" "$work/pkg" > "$work/plain.log" 2>&1 || {
  tail -20 "$work/plain.log"; echo "thread-check: plain build FAILED"; exit 1; }
libR="$(R RHOME)/lib/libR.so"
nm -D --undefined-only "$work/plain/tarnwick/libs/tarnwick.so" | awk '{print $2}' | sed 's/@.*//' |
  sort -u > "$work/imports.txt"
nm -D --defined-only "$libR" | awk '$2 == "T" {print $3}' | sed 's/@.*//' | sort -u > "$work/libR.txt"
comm -12 "$work/imports.txt" "$work/libR.txt" | grep -v '^R_init' > "$work/guarded.txt"
[ -s "$work/guarded.txt" ] || { echo "thread-check: no R API imports found"; exit 1; }
sed 's/.*/GUARD(&)/' "$work/guarded.txt" > "$work/guard/guarded.h"
gcc -fPIC -O2 -c -I"$work/guard" "$here/tools/thread-guard.c" -o "$work/guard/thread-guard.o" || {
  echo "thread-check: guard does not compile"; exit 1; }
{
  printf 'PKG_LIBS += %s' "$work/guard/thread-guard.o"
  sed 's/.*/ -Wl,--wrap=&/' "$work/guarded.txt" | tr -d '\n'
  echo
} > "$work/Makevars"
rm -rf "$work/pkg/src/"*.o "$work/pkg/src/"*.so
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --library="$work/lib" "$work/pkg" > "$work/build.log" 2>&1 || {
  tail -20 "$work/build.log"; echo "thread-check: guarded build FAILED"; exit 1; }
wrapped=$(nm "$work/lib/tarnwick/libs/tarnwick.so" | grep -c ' T __wrap_')
echo "thread-check: $wrapped R API functions guarded: $(tr '\n' ' ' < "$work/guarded.txt")"
[ "$wrapped" -eq "$(wc -l < "$work/guarded.txt")" ] || { echo "thread-check: wrapping incomplete"; exit 1; }

export R_LIBS="$work/lib" OPENBLAS_NUM_THREADS=1 NOT_CRAN=true
status=0
echo "thread-check: test suite (OMP_NUM_THREADS=2; children 1, 4, 8 and 16)"
OMP_NUM_THREADS=2 Rscript "$work/pkg/tools/run-tests.R" "$work/pkg/tests/testthat" thread-check --native > "$work/tests.log" 2>&1 || status=1
grep "thread-check tests:" "$work/tests.log" || { echo "thread-check: test run did not finish"; status=1; }
echo "thread-check: sweep (OMP_NUM_THREADS=16)"
OMP_NUM_THREADS=16 Rscript "$work/pkg/tools/sweep.R" "$calls_arg" --rounds=5 > "$work/sweep.log" 2>&1 || status=1
grep -E "^(calcNormS sweep|violations|sweep:)" "$work/sweep.log"
# hogsvd() reaches the team through its classic route; only crashes and guard
# hits count here (its violations are the hardening step's).
echo "thread-check: hogsvd sweep (OMP_NUM_THREADS=16)"
OMP_NUM_THREADS=16 Rscript "$work/pkg/tools/sweep-hogsvd.R" --calls=150 --rounds=1 > "$work/sweep-hogsvd.log" 2>&1
rc=$?
grep -E "^(hogsvd sweep|violations:)" "$work/sweep-hogsvd.log"
[ $rc -gt 1 ] && { echo "thread-check: hogsvd sweep ended with status $rc"; status=1; }
hits=$(cat "$work/tests.log" "$work/sweep.log" "$work/sweep-hogsvd.log" | grep -c "tarnwick thread guard:")
if [ "$hits" -ne 0 ]; then
  grep -h "tarnwick thread guard:" "$work/tests.log" "$work/sweep.log" "$work/sweep-hogsvd.log" | sort | uniq -c
  status=1
fi
echo "thread-check: $hits guard hit(s)"
[ $status -eq 0 ] && echo "thread-check: OK" || echo "thread-check: FAILED (see $work)"
exit $status
