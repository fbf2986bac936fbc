#!/usr/bin/env bash
# Renderer benchmark: builds the programs (Release), generates its meshes, renders
# each at 256 px and prints wall time and peak memory per file against its target.
# When f3d and xvfb-run are installed (or with --install-f3d, which installs the
# Debian packages f3d and xvfb), f3d renders the same files too and the ratio is
# printed. Not a test: figures depend on the machine.
#   bench/render_bench.sh [--install-f3d] [--keep]
# Environment: BENCH_BUILD (build folder, default build-bench), BENCH_JOBS (-j, 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

install_f3d=0
keep=0
for a in "$@"; do
  case $a in
    --install-f3d) install_f3d=1 ;;
    --keep) keep=1 ;;
    *) echo "unknown option: $a" >&2; exit 1 ;;
  esac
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

work=$(mktemp -d /tmp/quillmesh-bench-XXXXXX)
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT

# measure <cmd...>: runs it with stdout discarded; sets wall (s) and peak (MB).
measure() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || {
    echo "FAILED: $*" >&2
    cat "$work/stderr" >&2
    return 1
  }
  end=$(date +%s.%N)
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  peak=$(( $(tail -n 1 "$work/rss") / 1024 ))
}

# f3d_time <file>: sets f3d_wall (s), or "-" when f3d is not there or fails.
f3d_time() {
  f3d_wall=-
  [ "$have_f3d" = 1 ] || return 0
  local start end
  start=$(date +%s.%N)
  if xvfb-run -a f3d --output="$work/f3d.png" --resolution=256,256 "$1" >/dev/null 2>&1; then
    end=$(date +%s.%N)
    f3d_wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  fi
}

printf '%-34s %10s %9s %9s %12s %9s %7s\n' file triangles wall_s peak_MB target f3d_s ratio
# report <label> <triangles> <target s> <target MB or -> <file>
report() {
  local verdict ratio=-
  verdict=$(awk -v w="$wall" -v t="$3" 'BEGIN { print (w < t) ? 1 : 0 }')
  [ "$4" != - ] && [ "$peak" -ge "$4" ] && verdict=0
  f3d_time "$5"
  [ "$f3d_wall" != - ] && ratio=$(awk -v f="$f3d_wall" -v w="$wall" 'BEGIN { printf "%.1fx", f / w }')
  printf '%-34s %10s %9.3f %9d %12s %9s %7s %s\n' "$1" "$2" "$wall" "$peak" "<$3s/${4}MB" "$f3d_wall" "$ratio" \
    "$([ "$verdict" = 1 ] && echo ok || echo MISS)"
}

# One function per input kind; each generates its file and times its program.
# bench_stl <label> <sphere|torus> <triangles> <noise> <target s> <target MB>
bench_stl() {
  local file="$work/$1.stl" tris
  tris=$("$bin/qm_gen_mesh" "$2" "$3" "$4" "$file")
  measure "$bin/thumbstl" "$file" "$work/$1.png" 256 --info
  report "$1 (thumbstl --info)" "$tris" "$5" "$6" "$file"
}

bench_stl stl-1m-torus torus 1000000 0 0.3 250
bench_stl stl-2m-noisy-sphere sphere 2000000 0.5 1.5 -
bench_stl stl-10m-sphere sphere 10000000 0 3 1200

# bench_3mf_render <label> <triangles> <noise> <target s>: model XML on stdin, render mode.
# f3d reads 3MF archives, not the bare model XML, so there is no ratio here.
bench_3mf_render() {
  local file="$work/$1.model" tris saved=$have_f3d
  tris=$("$bin/qm_gen_text_mesh" 3mf "$2" "$3" "$file")
  measure "$bin/thumb3mf" --render-3mf "$work/$1.png" 256 <"$file"
  have_f3d=0
  report "$1 (thumb3mf --render-3mf)" "$tris" "$4" - "$file"
  have_f3d=$saved
}

# bench_3mf_parse <label> <triangles> <noise> <target MB/s>: model XML to the mesh stream.
bench_3mf_parse() {
  local file="$work/$1.model" tris bytes rate
  tris=$("$bin/qm_gen_text_mesh" 3mf "$2" "$3" "$file")
  bytes=$(stat -c %s "$file")
  measure "$bin/thumb3mf" --parse-3mf <"$file"
  rate=$(awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.0f", b / w / 1e6 }')
  printf '%-34s %10s %9.3f %9d %12s %9s %7s %s\n' "$1 (thumb3mf --parse-3mf)" "$tris" "$wall" "$peak" \
    ">${4}MB/s" - "${rate}MB/s" "$([ "$rate" -gt "$4" ] && echo ok || echo MISS)"
}

# bench_obj <label> <triangles> <noise> <target s>: thumbobj, with the f3d ratio.
bench_obj() {
  local file="$work/$1.obj" tris
  tris=$("$bin/qm_gen_text_mesh" obj "$2" "$3" "$file")
  measure "$bin/thumbobj" "$file" "$work/$1.png" 256 --info
  report "$1 (thumbobj --info)" "$tris" "$4" - "$file"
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

[ "$keep" = 1 ] && echo "files kept in $work"
exit 0
