#!/usr/bin/env bash
# Members over 4 GB, read and written (too slow for the test suite; run by hand).
# Builds a 3MF whose G-code version 1 is 4.3 GB with Python's zipfile, then:
#   1. embeds a small G-code: the 4.3 GB member is carried over (checked against its CRC);
#   2. reads the 4.3 GB member back with extract_gcode (its size and CRC-32 are compared);
#   3. embeds a 4.3 GB G-code: a member over 4 GB written from memory.
# After each rewrite Python's zipfile checks every member of the archive (testzip).
# Needs about 14 GB of disk below $TMPDIR and 9 GB of memory.
#   bench/threemf_zip64_large.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-$(pwd)/build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-8}" --target threemf_embed_bench >/dev/null
bench=$build/bin/threemf_embed_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmesh-zip64-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Writing a 4.3 GB G-code and an archive holding it ..." >&2
python3 - "$work" <<'PY'
import os, sys, zipfile, zlib
work = sys.argv[1]
unit = b''.join(b'G1 X%d.%03d Y%d.%03d E0.0%d\n' % (i % 200, i % 997, i % 190, i % 991, i % 9) for i in range(200))
chunk = unit * ((4 << 20) // len(unit) + 1)
chunk = chunk[:4 << 20]
total = 4300 << 20
with open(os.path.join(work, 'big.gcode'), 'wb') as f:
    for _ in range(total // len(chunk)):
        f.write(chunk)
with zipfile.ZipFile(os.path.join(work, 'big.3mf'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('3D/3dmodel.model', '<model/>')
    with z.open('moravexapp/gcode/v1.gcode', 'w', force_zip64=True) as m, open(os.path.join(work, 'big.gcode'), 'rb') as f:
        while True:
            b = f.read(64 << 20)
            if not b:
                break
            m.write(b)
    z.writestr('moravexapp/print_log.json', '{"prints": []}')
with open(os.path.join(work, 'small.gcode'), 'wb') as f:
    f.write(b'G1 X1 Y1\n')
with open(os.path.join(work, 'plate.png'), 'wb') as f:
    f.write(b'\x89PNG plate')
PY

check() { # <expected version count> <member that must be over 4 GB>
  python3 - "$work/big.3mf" "$1" "$2" <<'PY'
import json, sys, zipfile
path, count, big = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    assert bad is None, 'bad member: %s' % bad
    info = z.getinfo(big)
    assert info.file_size > 4 << 30, info.file_size
    names = z.namelist()
    assert len(names) == len(set(names)), names
    assert json.loads(z.read('moravexapp/manifest.json'))['gcode_version_count'] == count
    print('  zipfile: %d members, every one checked; %s is %d bytes (%d deflated)'
          % (len(names), big, info.file_size, info.compress_size))
PY
}

echo "1. embedding a small G-code beside the 4.3 GB member ..." >&2
"$bench" embed "$work/big.3mf" "$work/small.gcode" "$work/plate.png" | sed 's/^/  /'
check 2 moravexapp/gcode/v1.gcode

echo "2. reading the 4.3 GB member back ..." >&2
want=$(python3 -c "import zipfile,sys; print('%08x' % zipfile.ZipFile(sys.argv[1]).getinfo('moravexapp/gcode/v1.gcode').CRC)" "$work/big.3mf")
out=$("$bench" extract "$work/big.3mf" 1)
sed 's/^/  /' <<<"$out"
grep -q "^crc: $want\$" <<<"$out" || { echo "CRC-32 differs from zipfile's $want" >&2; exit 1; }
grep -q "^size: $((4300 << 20))\$" <<<"$out" || { echo "size differs" >&2; exit 1; }

echo "3. embedding a 4.3 GB G-code ..." >&2
"$bench" embed "$work/big.3mf" "$work/big.gcode" "$work/plate.png" | sed 's/^/  /'
check 3 moravexapp/gcode/v3.gcode
echo "ZIP64: members over 4 GB read and written." >&2
