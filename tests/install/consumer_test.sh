#!/usr/bin/env bash
# consumer_test.sh <build dir> <consumer source dir>
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d /tmp/qm-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/quillmesh/core/config/config.hpp"
! grep -rq '#include <sqlite3.h>' "$work/prefix/include/quillmesh"
cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
mkdir -p "$work/data"
out=$(QUILLMESH_DATA_DIR="$work/data" "$work/build/consumer" 2>/dev/null)
test "$out" = '{"evt": "ready", "version": "3.10.2", "tables": 10, "stem": "würfeltopοδος", "print_data": false}'
echo "ok: $out"
