# Sourced by .ci/run and scripts/test: `step NAME COMMAND...` runs the
# command and prints its wall time and the CPU time (user + system) of
# everything it ran, so a log shows which steps take the time.
# `step_background NAME LOG COMMAND...` runs a step at idle priority beside
# the next ones, on the cores they leave unused; `step_wait NAME` then waits
# for it, shows its log and fails if it failed.
# With STEP_KEEP_GOING=1 a failed step does not end the run: it is noted,
# the next steps run, and `step_summary` names every failed step at the end
# (and fails). What a step writes to the file $STEP_NOTE (which tests
# failed, say) is shown under its name there.

step_times=$(mktemp)
step_notes=$(mktemp -d)
step_failed=()
declare -A step_bg_pid step_bg_log
# A run that stops early takes its background steps with it.
step_cleanup() {
  local p
  for p in "${step_bg_pid[@]}"; do kill -- -"$p" 2>/dev/null || true; done
  rm -rf "$step_times" "$step_notes"
}
trap step_cleanup EXIT

# A step ended with status rc: noted for the summary when the run keeps
# going, else its status.
step_end() {
  local name=$1 rc=$2
  [ "$rc" = 0 ] && return 0
  echo "step $name failed (exit $rc)" >&2
  if [ "${STEP_KEEP_GOING:-0}" = 1 ]; then
    step_failed+=("$name (exit $rc)")
    return 0
  fi
  return "$rc"
}

# Every failed step with its note; fails if there is one.
step_summary() {
  [ "${#step_failed[@]}" = 0 ] && return 0
  local f note
  echo "${#step_failed[@]} step(s) failed:"
  for f in "${step_failed[@]}"; do
    echo "  $f"
    note=$step_notes/${f%% (exit *}
    [ -s "$note" ] && sed 's/^/    /' "$note"
  done
  return 1
}

# Sets step_cpu to the CPU seconds of this shell's finished children. It must
# run in this shell itself, not in a subshell, whose children are its own.
step_children_cpu() {
  times >"$step_times"
  step_cpu=$(awk 'NR == 2 {
    n = 0
    for (i = 1; i <= 2; i++) { split($i, t, "m"); sub("s", "", t[2]); n += t[1] * 60 + t[2] }
    printf "%.1f", n
  }' "$step_times")
}

step() {
  local step_name=$1
  shift
  local t0 c0 rc
  t0=$(date +%s.%N)
  step_children_cpu
  c0=$step_cpu
  # In a subshell of its own, so that its first failing command ends it
  # (errexit) and the run itself goes on.
  case $- in *e*) set +e; rc=e ;; *) rc= ;; esac
  (
    set -e
    export STEP_NOTE=$step_notes/$step_name
    "$@"
  )
  set -- "$?" "$rc"
  [ "$2" = e ] && set -e
  rc=$1
  step_children_cpu
  awk -v n="$step_name" -v t0="$t0" -v t1="$(date +%s.%N)" -v c0="$c0" -v c1="$step_cpu" \
    'BEGIN { printf "step %s: %.0f s wall, %.0f s cpu\n", n, t1 - t0, c1 - c0 }'
  step_end "$step_name" "$rc"
}

step_background() {
  local name=$1 log=$2
  shift 2
  # Its own process group, so that step_cleanup can stop all of it.
  set -m
  (
    # Idle priority: the steps in front keep their cores and timings.
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
    step_times=$(mktemp)
    trap 'rm -f "$step_times"' EXIT
    echo "started at $(date +%T)"
    # Its status is the step's: step_wait notes it.
    STEP_KEEP_GOING=0 step "$name" "$@"
  ) </dev/null >"$log" 2>&1 &
  step_bg_pid[$name]=$!
  set +m
  step_bg_log[$name]=$log
  echo "step $name: in the background, log in $log"
}

step_wait() {
  local name=$1 rc=0
  local t0
  t0=$(date +%s.%N)
  wait "${step_bg_pid[$name]}" || rc=$?
  unset "step_bg_pid[$name]"
  if [ "$rc" != 0 ]; then
    tail -100 "${step_bg_log[$name]}"
    echo "its log: ${step_bg_log[$name]}" >"$step_notes/$name"
    step_end "$name" "$rc"
    return
  fi
  grep '^step ' "${step_bg_log[$name]}" || true
  awk -v n="$name" -v t0="$t0" -v t1="$(date +%s.%N)" \
    'BEGIN { printf "step %s-wait: %.0f s wall\n", n, t1 - t0 }'
}
