#!/usr/bin/env bash
# Sharing 200 MiB with norvel-share (eight files of 25 MiB, the most one file
# of a share may hold) against cp of the same files, in the same run and on
# the same file system, with a warm page cache. Prints the median of each and
# their ratio. Usage: bench/share_copy.sh [runs] (NORVEL_BUILD_DIR picks the
# tree; TMPDIR the file system).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
share=${NORVEL_BUILD_DIR:-build}/share/norvel-share
[ -x "$share" ] || { echo "norvel-share not built at $share" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=()
for i in 0 1 2 3 4 5 6 7; do
  head -c 26214400 /dev/urandom > "$work/src-$i.bin"
  files+=("$work/src-$i.bin")
done
cat "${files[@]}" > /dev/null

now() { date +%s%N; }
share_times=()
cp_times=()
for ((r = 0; r < runs; r++)); do
  rm -rf "$work/group" "$work/copy"
  mkdir -p "$work/copy"
  t0=$(now)
  NORVEL_APP_GROUP_DIR="$work/group" "$share" "${files[@]}" > /dev/null
  t1=$(now)
  cp "${files[@]}" "$work/copy/"
  t2=$(now)
  share_times+=($(( (t1 - t0) / 1000 )))
  cp_times+=($(( (t2 - t1) / 1000 )))
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
s=$(median "${share_times[@]}")
c=$(median "${cp_times[@]}")
echo "norvel-share 200 MiB: ${s} us (median of $runs)"
echo "cp           200 MiB: ${c} us (median of $runs)"
awk -v s="$s" -v c="$c" 'BEGIN { printf "ratio: %.2f (aim: at most 1.20)\n", s / c }'
