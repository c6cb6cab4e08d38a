# Sourced by .ci/run and scripts/test: `step NAME COMMAND...` runs the
# command and prints its wall time and the CPU time (user + system) of
# everything it ran, so a log shows which steps take the time.

step_times=$(mktemp)
trap 'rm -f "$step_times"' EXIT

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
