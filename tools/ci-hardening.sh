#!/usr/bin/env bash
# Hardening checks for CI, bounded to a few minutes on 2 cores:
#   1. the bad-input sweep (tools/sweep.R) with OMP_NUM_THREADS=1 and 16, and
#      the same outcome for every call under both;
#   2. the bad-input sweep of hogsvd() and project() (tools/sweep-hogsvd.R)
#      with each team size of HARDENING_HOGSVD_THREADS (side by side), the
#      same outcome for every call under all of them, each run killed after
#      HARDENING_HOGSVD_TIMEOUT seconds (a hang);
#   3. the API sweep (tools/sweep-api.R), which reports fault classes and
#      fails only when it does not run to its end (80 s on 2 cores);
#   4. the sanitizer run of the tests and the sweep (tools/sanitize.sh);
#   5. the thread-safety check of the tests and the sweep (tools/thread-check.sh).
# The valgrind run (tools/valgrind.sh) is slower; CI runs it as a step of its own.
#
#   bash tools/ci-hardening.sh            (from any directory)
#   HARDENING_DIR=/tmp/tarnwick-hardening (work dir: library, logs)
#   HARDENING_CALLS=5000                  (calls per sweep run)
#   HARDENING_HOGSVD_CALLS=2000           (calls per hogsvd sweep run)
#   HARDENING_HOGSVD_TIMEOUT=600          (seconds per hogsvd sweep run)
#   HARDENING_HOGSVD_THREADS="1 8"        (OMP_NUM_THREADS of the hogsvd runs)
#   HARDENING_API_CALLS=150               (hogsvd() calls of the API sweep)
#
# Needs R with Rcpp, RcppArmadillo and testthat, gcc 12 with its sanitizer
# runtimes (Debian 12: libgcc-12-dev, libasan8, libubsan1, which gcc brings;
# tools/sanitize.sh installs them with apt-get when missing and run as root),
# bash, tar and binutils (nm). Exit status non-zero if any check fails; the
# last line reads "hardening: N passed, N failed".
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
work=${HARDENING_DIR:-/tmp/tarnwick-hardening}
calls=${HARDENING_CALLS:-5000}
hogsvd_calls=${HARDENING_HOGSVD_CALLS:-2000}
hogsvd_timeout=${HARDENING_HOGSVD_TIMEOUT:-600}
hogsvd_threads=${HARDENING_HOGSVD_THREADS:-1 8}
api_calls=${HARDENING_API_CALLS:-150}
rm -rf "$work"
mkdir -p "$work/lib" "$work/pkg"
names=()
results=()
seconds=()

step() {  # step NAME COMMAND...
  local name=$1 start end rc
  shift
  echo
  echo "=== hardening: $name"
  start=$(date +%s)
  "$@"
  rc=$?
  end=$(date +%s)
  names+=("$name")
  results+=("$([ $rc -eq 0 ] && echo ok || echo "FAILED (rc $rc)")")
  seconds+=("$((end - start))")
}

sweeps() {
  tar -C "$here" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/pkg" -xf -
  R CMD INSTALL --library="$work/lib" "$work/pkg" > "$work/build.log" 2>&1 || {
    tail -20 "$work/build.log"; echo "sweep: build FAILED"; return 1; }
  local rc=0 t
  for t in 1 16; do
    OMP_NUM_THREADS=$t OPENBLAS_NUM_THREADS=1 R_LIBS="$work/lib" \
      Rscript "$work/pkg/tools/sweep.R" --calls="$calls" --rounds=20 --log="$work/outcomes-$t.txt" \
      > "$work/sweep-$t.log" 2> "$work/sweep-$t.err" || rc=1
    cat "$work/sweep-$t.log"
  done
  if [ -s "$work/outcomes-1.txt" ] && cmp -s "$work/outcomes-1.txt" "$work/outcomes-16.txt"; then
    echo "sweep: the $calls outcomes are the same with 1 and 16 threads"
  else
    echo "sweep: outcomes differ between 1 and 16 threads:"
    diff "$work/outcomes-1.txt" "$work/outcomes-16.txt" | head -20
    rc=1
  fi
  return $rc
}

# Uses the library that sweeps() built.
# Uses the library that sweeps() built. The runs go side by side: each is one
# R process, busy on one core outside the classic route's team.
hogsvd_sweeps() {
  [ -d "$work/lib/tarnwick" ] || { echo "hogsvd sweep: no build to sweep"; return 1; }
  local rc=0 t first="" pids=()
  last_call() {  # the last call logged: a crash or hang is in the next one
    local c
    c=$(tail -1 "$work/hogsvd-outcomes-$1.txt" 2>/dev/null | cut -f1)
    echo "${c:-none (in the fixed calls)}"
  }
  for t in $hogsvd_threads; do
    rm -f "$work/hogsvd-outcomes-$t.txt" "$work/hogsvd-violations-$t.txt"
    OMP_NUM_THREADS=$t OPENBLAS_NUM_THREADS=1 R_LIBS="$work/lib" \
      timeout "$hogsvd_timeout" Rscript "$work/pkg/tools/sweep-hogsvd.R" --calls="$hogsvd_calls" \
      --rounds=5 --log="$work/hogsvd-outcomes-$t.txt" --violations="$work/hogsvd-violations-$t.txt" \
      > "$work/hogsvd-sweep-$t.log" 2> "$work/hogsvd-sweep-$t.err" &
    pids+=($!)
  done
  local k=0
  for t in $hogsvd_threads; do
    wait "${pids[$k]}"
    case $? in
      0) ;;
      1) rc=1 ;;  # violations, listed in the log
      124) echo "hogsvd sweep: OMP_NUM_THREADS=$t killed after ${hogsvd_timeout}s (a hang?);" \
             "last call logged: $(last_call "$t")"; rc=1 ;;
      *) echo "hogsvd sweep: OMP_NUM_THREADS=$t crashed; last call logged: $(last_call "$t")"
         tail -20 "$work/hogsvd-sweep-$t.err"; rc=1 ;;
    esac
    k=$((k + 1))
    cat "$work/hogsvd-sweep-$t.log"
    if [ -z "$first" ]; then
      first=$t
    elif [ -s "$work/hogsvd-outcomes-$first.txt" ] &&
         cmp -s "$work/hogsvd-outcomes-$first.txt" "$work/hogsvd-outcomes-$t.txt"; then
      echo "hogsvd sweep: the $hogsvd_calls outcomes are the same with $first and $t threads"
    else
      echo "hogsvd sweep: outcomes differ between $first and $t threads:"
      diff "$work/hogsvd-outcomes-$first.txt" "$work/hogsvd-outcomes-$t.txt" | head -20
      rc=1
    fi
  done
  return $rc
}

# Uses the library that sweeps() built.
api_sweep() {
  [ -d "$work/lib/tarnwick" ] || { echo "api sweep: no build to sweep"; return 1; }
  OMP_NUM_THREADS=2 R_LIBS="$work/lib" timeout 600 Rscript "$work/pkg/tools/sweep-api.R" \
    --calls="$api_calls" > "$work/api-sweep.log" 2>&1
  local rc=$?
  cat "$work/api-sweep.log"
  [ $rc -eq 0 ] && grep -q "^api sweep: [0-9]* fault classes" "$work/api-sweep.log"
}

step "sweep, 1 and 16 threads" sweeps
step "hogsvd sweep, threads: $hogsvd_threads" hogsvd_sweeps
step "API sweep (reports)" api_sweep
step "sanitizers (address, undefined)" env SANITIZE_DIR="$work/sanitize" bash "$here/tools/sanitize.sh" --calls=1500
step "R API only on the calling thread" env THREAD_CHECK_DIR="$work/thread-check" \
  bash "$here/tools/thread-check.sh" --calls=1500

echo
echo "=== hardening summary"
passed=0
failed=0
for i in "${!names[@]}"; do
  printf '  %-36s %-16s %5ss\n' "${names[$i]}" "${results[$i]}" "${seconds[$i]}"
  if [ "${results[$i]}" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "hardening: $passed passed, $failed failed"
[ $failed -eq 0 ]
