#!/usr/bin/env bash
# Watcher polling benchmark: one pass over a generated tree of 100,000 files in 1,000
# folders (a mix of model and other files), against
#   find DIR -type f -printf '%s %T@ %p\n'
# on the same tree in the same run, and the known map's memory per file. Then how a pass
# scales (watcher_scale_bench): 70,000 model files configured as one library folder and
# as 1,000, and 15,000 moved files under 30,000 path locks against the same tree without
# locks.
# Usage: bench/watcher_poll.sh [build dir]   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target watcher_poll_bench watcher_scale_bench >/dev/null

tree=${QM_BENCH_TREE:-/tmp/qm-bench-tree}
if [ ! -f "$tree/.complete" ]; then
  echo "Generating $tree (1,000 folders x 100 files)..." >&2
  rm -rf "$tree"
  exts=(stl 3mf obj step txt png gcode jpg f3d md)
  for d in $(seq -w 0 999); do
    dir="$tree/group$((10#$d / 100))/folder$d"
    mkdir -p "$dir"
    (cd "$dir" && for f in $(seq -w 0 99); do : > "part$f.${exts[$((10#$f % 10))]}"; done)
  done
  touch "$tree/.complete"
fi

best() { # runs the command 5 times, prints the best wall time in seconds
  for _ in 1 2 3 4 5; do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    echo "$s $e"
  done | awk 'BEGIN { b = 1e9 } { t = $2 - $1; if (t < b) b = t } END { printf "%.3f\n", b }'
}

find_s=$(best find "$tree" -type f -printf '%s %T@ %p\n')
out=$("$build/bin/watcher_poll_bench" "$tree" 5)
echo "$out"
pass_s=$(echo "$out" | sed -n 's/^polling pass (best of 5): \([0-9.]*\) s$/\1/p')
echo "find -printf (best of 5): $find_s s"
echo "ratio polling pass / find: $(awk -v a="$pass_s" -v b="$find_s" 'BEGIN { printf "%.2f", a / b }') (target: at most 1.5)"

echo
"$build/bin/watcher_scale_bench" "${QM_BENCH_SCALE_TREE:-/tmp/qm-bench-scale-tree}" 1000 70 15 5
