#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run of the tests that reach
# the compiled routine (tools/run-tests.R --native) and of the bad-input sweeps (OMP_NUM_THREADS=1 and 16; a short one of hogsvd()).
#
# Run from anywhere:  bash tools/sanitize.sh [--calls=N]
#   SANITIZE_DIR=/tmp/tarnwick-sanitize (work dir: build, private library, logs)
#
# The package is built from the committed-or-not working tree with gcc's
# -fsanitize=address,undefined through a private Makevars (R_MAKEVARS_USER)
# into a private library. R itself is not instrumented, so the sanitizer
# runtimes are preloaded into every R process (children of the tests too):
#   LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
#   ASAN_OPTIONS=detect_leaks=1:log_path=...  (R starts and exits cleanly with
#     leak detection on; LeakSanitizer reports from non-R programs that R's
#     shell front end runs, such as sed, are listed but ignored; a report
#     with a frame in the package's sources, tarnwick.so, R or libgomp counts)
#   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The install skips its test load (which would run without the preload).
# Exit status: non-zero if a build, a test or the sweep fails, or if any log
# holds "runtime error:", "ERROR: AddressSanitizer", or a LeakSanitizer
# report with a frame in R, libgomp or the package.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=${SANITIZE_DIR:-/tmp/tarnwick-sanitize}
calls_arg=${1:---calls=1500}
rm -rf "$work"
mkdir -p "$work/lib" "$work/logs" "$work/pkg"

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
  # gcc 12 on Debian 12 ships them (libgcc-12-dev, libasan8, libubsan1).
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq libgcc-12-dev libasan8 libubsan1 >/dev/null
    asan=$(gcc -print-file-name=libasan.so)
    ubsan=$(gcc -print-file-name=libubsan.so)
  fi
  if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
    echo "sanitize: libasan/libubsan not found (install libgcc-12-dev libasan8 libubsan1)"
    exit 2
  fi
fi

# A clean copy of the tree: no objects left by an earlier in-place build.
tar -C "$here" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/pkg" -xf -

cat > "$work/Makevars" <<'EOF'
CXXFLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer
CXX11FLAGS = $(CXXFLAGS)
CXX14FLAGS = $(CXXFLAGS)
CXX17FLAGS = $(CXXFLAGS)
LDFLAGS = -fsanitize=address,undefined
EOF

echo "sanitize: building with -fsanitize=address,undefined into $work/lib"
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --library="$work/lib" "$work/pkg" \
     > "$work/build.log" 2>&1; then
  tail -30 "$work/build.log"
  echo "sanitize: build FAILED"
  exit 1
fi
if ! ldd "$work/lib/tarnwick/libs/tarnwick.so" | grep -q libasan; then
  echo "sanitize: tarnwick.so is not linked to libasan"
  exit 1
fi

export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS="detect_leaks=1:log_path=$work/logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/logs/ubsan"
export R_LIBS="$work/lib"
export OPENBLAS_NUM_THREADS=1
export NOT_CRAN=true
status=0

echo "sanitize: test suite (OMP_NUM_THREADS=2)"
OMP_NUM_THREADS=2 Rscript "$work/pkg/tools/run-tests.R" "$work/pkg/tests/testthat" sanitize --native > "$work/tests.log" 2> "$work/tests.err"
rc=$?
tail -4 "$work/tests.log"
[ $rc -ne 0 ] && { echo "sanitize: test suite FAILED (rc $rc)"; tail -40 "$work/tests.log"; status=1; }

for t in 1 16; do
  echo "sanitize: sweep (OMP_NUM_THREADS=$t)"
  OMP_NUM_THREADS=$t Rscript "$work/pkg/tools/sweep.R" "$calls_arg" --rounds=5 --no-rss \
    > "$work/sweep-$t.log" 2> "$work/sweep-$t.err"
  rc=$?
  grep -E "^(calcNormS sweep|violations|sweep:)" "$work/sweep-$t.log"
  [ $rc -ne 0 ] && { echo "sanitize: sweep FAILED (rc $rc)"; tail -30 "$work/sweep-$t.log"; status=1; }
done
# A short hogsvd() sweep: here only crashes and sanitizer reports count (its
# violations are the hardening step's), so status 1 (violations) passes.
for t in 1 16; do
  echo "sanitize: hogsvd sweep (OMP_NUM_THREADS=$t)"
  OMP_NUM_THREADS=$t Rscript "$work/pkg/tools/sweep-hogsvd.R" --calls=150 --rounds=1 --no-rss \
    > "$work/sweep-hogsvd-$t.log" 2> "$work/sweep-hogsvd-$t.err"
  rc=$?
  grep -E "^(hogsvd sweep|violations:)" "$work/sweep-hogsvd-$t.log"
  [ $rc -gt 1 ] && { echo "sanitize: hogsvd sweep ended with status $rc"; tail -30 "$work/sweep-hogsvd-$t.err"; status=1; }
done
unset LD_PRELOAD

# Reports go to the log files (log_path) or, for some, to stderr.
reports=0
for f in "$work"/logs/* "$work"/*.err "$work"/*.log; do
  [ -e "$f" ] || continue
  if grep -q -E "runtime error:|ERROR: AddressSanitizer" "$f"; then
    echo "sanitize: report in $f:"; grep -n -A12 -E "runtime error:|ERROR: AddressSanitizer" "$f" | head -60
    reports=$((reports + 1))
  fi
  if grep -q "ERROR: LeakSanitizer" "$f"; then
    # A leak on a worker thread has no R frame: the package's sources, its
    # library, R or libgomp in the stack make it R's.
    if grep -q -F "$work/pkg/src/" "$f" || grep -q -E "libR\.so|tarnwick\.so|libgomp|/exec/R" "$f"; then
      echo "sanitize: leak report from R in $f:"; head -60 "$f"
      reports=$((reports + 1))
    else
      echo "sanitize: ignored leak report of a non-R program: $(grep -m1 -o '(/[^+]*' "$f" | tr -d '(')"
    fi
  fi
done
echo "sanitize: $reports sanitizer report(s)"
[ $reports -ne 0 ] && status=1
[ $status -eq 0 ] && echo "sanitize: OK" || echo "sanitize: FAILED"
exit $status
