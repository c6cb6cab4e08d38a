# Sourced by .ci/run and scripts/test: `step NAME COMMAND...` runs the
# command and prints its wall time and the CPU time (user + system) of
# everything it ran, so a log shows which steps take the time.
# `step_background NAME LOG COMMAND...` runs a step at idle priority beside
# the next ones, on the cores they leave unused; `step_wait NAME` then waits
# for it, shows its log and fails the run if it failed.

step_times=$(mktemp)
declare -A step_bg_pid step_bg_log
# A run that stops early takes its background steps with it.
step_cleanup() {
  local p
  for p in "${step_bg_pid[@]}"; do kill -- -"$p" 2>/dev/null || true; done
  rm -f "$step_times"
}
trap step_cleanup EXIT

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
  local t0 c0
  t0=$(date +%s.%N)
  step_children_cpu
  c0=$step_cpu
  "$@"
  step_children_cpu
  awk -v n="$step_name" -v t0="$t0" -v t1="$(date +%s.%N)" -v c0="$c0" -v c1="$step_cpu" \
    'BEGIN { printf "step %s: %.0f s wall, %.0f s cpu\n", n, t1 - t0, c1 - c0 }'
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
    step "$name" "$@"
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
    echo "step $name failed (exit $rc); its log: ${step_bg_log[$name]}" >&2
    return "$rc"
  fi
  grep '^step ' "${step_bg_log[$name]}" || true
  awk -v n="$name" -v t0="$t0" -v t1="$(date +%s.%N)" \
    'BEGIN { printf "step %s-wait: %.0f s wall\n", n, t1 - t0 }'
}
