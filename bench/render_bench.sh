#!/usr/bin/env bash
# Renderer benchmark: builds the programs (Release), generates its meshes, renders
# each at 256 px and prints the median wall time and the peak memory per file
# against its target. Where f3d and xvfb-run are installed (or with --install-f3d,
# which installs the Debian packages f3d and xvfb), f3d renders the same files too
# and the ratio f3d / ours is printed (target: at least 5). Where admesh is
# installed, it computes the mesh statistics of the files that thumbstl --info
# analyses (up to 500,000 triangles), and the ratio admesh / ours is printed
# (target: at least 1). Not a test: figures depend on the machine and its load,
# so the load averages are printed before and after.
#   bench/render_bench.sh [--install-f3d] [--keep] [--runs N]
# Environment: BENCH_BUILD (build folder, default build-bench), BENCH_JOBS (-j, 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

install_f3d=0
keep=0
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --install-f3d) install_f3d=1 ;;
    --keep) keep=1 ;;
    --runs) runs=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 1 ;;
  esac
  shift
done

build=${BENCH_BUILD:-$root/build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
targets=(thumbstl qm_gen_mesh)
# The target list is read whole first: grep -q leaving early would fail the pipe.
help=$(cmake --build "$build" --target help)
for t in thumb3mf thumbobj qm_gen_text_mesh; do
  if grep -q "^\.\.\. $t\$" <<<"$help"; then targets+=("$t"); fi
done
cmake --build "$build" -j "${BENCH_JOBS:-8}" --target "${targets[@]}" >/dev/null
bin=$build/bin

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
# GNU time reports the peak memory.
if [ ! -x /usr/bin/time ]; then
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq time >/dev/null
fi
if [ "$install_f3d" = 1 ] && ! command -v f3d >/dev/null; then
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq f3d xvfb >/dev/null
fi
have_f3d=0
command -v f3d >/dev/null && command -v xvfb-run >/dev/null && have_f3d=1
have_admesh=0
command -v admesh >/dev/null && have_admesh=1

work=$(mktemp -d /tmp/quillmesh-bench-XXXXXX)
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors; $runs runs each (f3d: up to 3)"

# median <numbers...>
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# once <cmd...>: one run with stdout discarded; sets one_wall (s) and one_peak (MB).
once() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || {
    echo "FAILED: $*" >&2
    cat "$work/stderr" >&2
    return 1
  }
  end=$(date +%s.%N)
  one_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')
  one_peak=$(( $(tail -n 1 "$work/rss") / 1024 ))
}

# measure <n> <cmd...>: n runs; sets wall (median, s) and peak (largest, MB).
measure() {
  local n=$1 walls=() i
  shift
  peak=0
  for ((i = 0; i < n; i++)); do
    once "$@" || return 1
    walls+=("$one_wall")
    [ "$one_peak" -gt "$peak" ] && peak=$one_peak
  done
  wall=$(median "${walls[@]}")
}

# other <kind> <file>: sets other_wall (median s) for f3d or admesh, or "-".
other() {
  other_wall=-
  case $1 in
    f3d)
      [ "$have_f3d" = 1 ] || return 0
      measure "$(( runs < 3 ? runs : 3 ))" xvfb-run -a f3d --output="$work/f3d.png" --resolution=256,256 "$2" ||
        return 0
      ;;
    admesh)
      [ "$have_admesh" = 1 ] || return 0
      measure "$runs" admesh "$2" || return 0
      ;;
  esac
  other_wall=$wall
}

printf '%-36s %9s %8s %7s %6s %14s %7s %7s %8s %7s %s\n' file triangles wall_s peak_MB B/tri target f3d_s ratio admesh_s ratio verdict
# report <label> <triangles> <target s> <target MB or -> <file> <f3d|-> <admesh|->
report() {
  local verdict=ok f3d_ratio=- admesh_ratio=- f3d_s=- admesh_s=- ours=$wall ours_peak=$peak per_tri
  per_tri=$(awk -v p="$peak" -v t="$2" 'BEGIN { printf "%.0f", p * 1048576 / t }')
  awk -v w="$wall" -v t="$3" 'BEGIN { exit !(w < t) }' || verdict=MISS
  [ "$4" != - ] && [ "$peak" -ge "$4" ] && verdict=MISS
  if [ "$6" = f3d ]; then
    other f3d "$5"
    f3d_s=$other_wall
    if [ "$f3d_s" != - ]; then
      f3d_ratio=$(awk -v f="$f3d_s" -v w="$ours" 'BEGIN { printf "%.1fx", f / w }')
      awk -v f="$f3d_s" -v w="$ours" 'BEGIN { exit !(f >= 5 * w) }' || verdict=MISS
    fi
  fi
  if [ "$7" = admesh ]; then
    other admesh "$5"
    admesh_s=$other_wall
    if [ "$admesh_s" != - ]; then
      admesh_ratio=$(awk -v a="$admesh_s" -v w="$ours" 'BEGIN { printf "%.2fx", a / w }')
      awk -v a="$admesh_s" -v w="$ours" 'BEGIN { exit !(a >= w) }' || verdict=MISS
    fi
  fi
  printf '%-36s %9s %8.3f %7d %6s %14s %7s %7s %8s %7s %s\n' "$1" "$2" "$ours" "$ours_peak" "$per_tri" "<$3s/${4}MB" \
    "$f3d_s" "$f3d_ratio" "$admesh_s" "$admesh_ratio" "$verdict"
}

# One function per input kind; each generates its file and times its program.
# bench_stl <label> <sphere|torus> <triangles> <noise> <target s> <target MB> [admesh]
bench_stl() {
  local file="$work/$1.stl" tris
  tris=$("$bin/qm_gen_mesh" "$2" "$3" "$4" "$file")
  measure "$runs" "$bin/thumbstl" "$file" "$work/$1.png" 256 --info
  report "$1 (thumbstl --info)" "$tris" "$5" "$6" "$file" f3d "${7:--}"
}

# Meshes up to 500,000 triangles get their statistics computed: held against admesh.
bench_stl stl-100k-sphere sphere 100000 0 0.1 - admesh
bench_stl stl-300k-torus torus 300000 0 0.2 - admesh
bench_stl stl-500k-noisy-sphere sphere 500000 0.5 0.3 - admesh
bench_stl stl-1m-sphere sphere 1000000 0 0.3 - -
bench_stl stl-1m-noisy-sphere sphere 1000000 0.5 0.4 - -
bench_stl stl-1m-torus torus 1000000 0 0.3 250
bench_stl stl-2m-sphere sphere 2000000 0 0.5 -
bench_stl stl-2m-noisy-sphere sphere 2000000 0.5 1.5 -
bench_stl stl-10m-sphere sphere 10000000 0 3 1200

# bench_3mf_render <label> <triangles> <noise> <target s>: model XML on stdin, render mode.
# f3d reads 3MF archives, not the bare model XML (and the Debian build reads no 3MF
# at all), so there is no ratio here.
bench_3mf_render() {
  local file="$work/$1.model" tris
  tris=$("$bin/qm_gen_text_mesh" 3mf "$2" "$3" "$file")
  measure "$runs" sh -c '"$0" --render-3mf "$1" 256 <"$2"' "$bin/thumb3mf" "$work/$1.png" "$file"
  report "$1 (thumb3mf --render-3mf)" "$tris" "$4" - "$file" - -
}

# bench_3mf_parse <label> <triangles> <noise> <target MB/s>: model XML to the mesh stream.
bench_3mf_parse() {
  local file="$work/$1.model" tris bytes rate
  tris=$("$bin/qm_gen_text_mesh" 3mf "$2" "$3" "$file")
  bytes=$(stat -c %s "$file")
  measure "$runs" sh -c '"$0" --parse-3mf <"$1"' "$bin/thumb3mf" "$file"
  rate=$(awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.0f", b / w / 1e6 }')
  printf '%-36s %9s %8.3f %7d %6s %14s %7s %7s %8s %7s %s\n' "$1 (thumb3mf --parse-3mf)" "$tris" "$wall" "$peak" - \
    ">${4}MB/s" - "${rate}MB/s" - - "$([ "$rate" -gt "$4" ] && echo ok || echo MISS)"
}

# bench_obj <label> <triangles> <noise> <target s>: thumbobj, with the f3d ratio.
bench_obj() {
  local file="$work/$1.obj" tris
  tris=$("$bin/qm_gen_text_mesh" obj "$2" "$3" "$file")
  measure "$runs" "$bin/thumbobj" "$file" "$work/$1.png" 256 --info
  report "$1 (thumbobj --info)" "$tris" "$4" - "$file" f3d -
}

if [ -x "$bin/qm_gen_text_mesh" ] && [ -x "$bin/thumb3mf" ]; then
  bench_3mf_render 3mf-1m-sphere 1000000 0 0.5
  bench_3mf_render 3mf-1m-noisy-sphere 1000000 0.004 1.5
  bench_3mf_parse 3mf-1m-sphere-parse 1000000 0 200
fi
if [ -x "$bin/qm_gen_text_mesh" ] && [ -x "$bin/thumbobj" ]; then
  bench_obj obj-1m-sphere 1000000 0 0.3
  bench_obj obj-1m-noisy-sphere 1000000 0.004 1.5
fi

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$keep" = 1 ] && echo "files kept in $work"
exit 0
