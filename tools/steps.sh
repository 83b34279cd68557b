# Runs a long R CMD step (build, INSTALL) so that it is not silent: its whole
# output goes to a log, shown when it fails, and each of its own step lines
# ("* ...", "** ...", "--- re-building ...", a file it compiles) is echoed
# when it starts, after the seconds since the start; a step that runs on
# silently is said to be running every 30 s. Sourced by install.sh and test.sh:
#   run_steps PREFIX LOG COMMAND...    (exit status that of COMMAND)

# R CMD build writes "* creating vignettes ..." and its " OK" minutes apart,
# so a line still open after a second without output is shown as it stands.
run_steps() {
  local prefix=$1 log=$2
  shift 2
  if "$@" 2>&1 | tee "$log" | show_steps "$prefix" "$SECONDS"; then return 0; fi
  cat "$log"
  return 1
}

show_steps() {  # show_steps PREFIX START, reading the step's output
  local prefix=$1 start=$2 line="" part shown="" said=$SECONDS
  while :; do
    if IFS= read -r -t 1 part; then
      line+=$part
      [ -n "$shown" ] || step_line "$line" || true
      line="" shown=""
    elif [ $? -gt 128 ]; then  # timed out: part holds what came meanwhile
      line+=$part
      # Shown once a second passed with nothing more: a write in progress
      # would be cut.
      if [ -z "$part" ] && [ -z "$shown" ] && step_line "$line"; then shown=1; fi
      if [ $((SECONDS - said)) -ge 30 ]; then
        printf '%s %4ds  ... (still running)\n' "$prefix" $((SECONDS - start))
        said=$SECONDS
      fi
    else  # end of output
      line+=$part
      [ -n "$shown" ] || [ -z "$line" ] || step_line "$line" || true
      return 0
    fi
  done
}

step_line() {  # prints LINE (uses prefix and start) if it names a step
  local what
  case $1 in
    '*'* | '--- '*) what=$1 ;;
    *' -c '*' -o '*) what=$1; what=${what#* -c }; what="  compiling ${what%% *}" ;;
    *) return 1 ;;
  esac
  printf '%s %4ds  %s\n' "$prefix" $((SECONDS - start)) "$what"
  said=$SECONDS
}
