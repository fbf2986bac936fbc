#!/usr/bin/env bash
# 3MF embedding benchmark. Builds a 3MF holding an 84 MB model XML and five earlier
# 50 MB G-code versions (with plates, manifest and print log), then embeds a new 50 MB
# G-code and a plate twice, side by side in this run:
#   - with Python's zipfile, the same steps as the module: every member read and
#     written deflated again (the reference carried below);
#   - with embed_print_data (threemf_embed_bench), timed and with its peak memory.
# Both results are compared member by member. Then has_print_data on an archive of
# 10,000 members, and an embed into an archive of overlapping members. Targets: at
# least 5 times faster than the reference, peak memory at most the new G-code's size +
# 64 MB, has_print_data under 20 ms, the overlapping archive refused in under 1 s.
# Not a test: figures depend on the machine.
#   bench/threemf_embed.sh [--keep]
# Environment: BENCH_BUILD (build folder, default build-bench), BENCH_JOBS (-j, 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
keep=0
[ "${1:-}" = --keep ] && keep=1

build=${BENCH_BUILD:-$root/build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-8}" --target qm_gen_threemf threemf_embed_bench >/dev/null
bin=$build/bin

work=$(mktemp -d /tmp/quillmesh-3mf-bench-XXXXXX)
[ "$keep" = 1 ] && echo "inputs kept in $work" >&2 || trap 'rm -rf "$work"' EXIT

echo "Generating inputs in $work ..." >&2
"$bin/qm_gen_threemf" model 84 1 >"$work/model.xml"
for v in 1 2 3 4 5; do "$bin/qm_gen_threemf" gcode 50 $((10 + v)) >"$work/g$v.gcode"; done
"$bin/qm_gen_threemf" gcode 50 99 >"$work/new.gcode"
head -c 300000 /dev/urandom >"$work/plate.png"

python3 - "$work" <<'PY'
import json, os, sys, zipfile
work = sys.argv[1]
def read(name):
    with open(os.path.join(work, name), 'rb') as f:
        return f.read()
with zipfile.ZipFile(os.path.join(work, 'base.3mf'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types/>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships/>')
    z.writestr('3D/3dmodel.model', read('model.xml'))
    z.writestr('Metadata/thumbnail.png', os.urandom(50000), compress_type=zipfile.ZIP_STORED)
    for v in range(1, 6):
        z.writestr('moravexapp/gcode/v%d.gcode' % v, read('g%d.gcode' % v))
        z.writestr('moravexapp/plates/v%d.png' % v, os.urandom(200000))
    z.writestr('moravexapp/manifest.json', json.dumps({'format_version': 2, 'source_type': '3mf',
        'app_version': 'x', 'updated_at': '2024-01-01T00:00:00', 'gcode_version_count': 5,
        'created_at': '2024-01-01T00:00:00'}, indent=2))
    z.writestr('moravexapp/print_log.json', json.dumps({'prints': [{'gcode_version': v} for v in range(1, 6)]}, indent=2))
with zipfile.ZipFile(os.path.join(work, 'many.3mf'), 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(10000):
        z.writestr('3D/Objects/object_%05d.model' % i, '<model/>')
    z.writestr('moravexapp/manifest.json', '{}')
PY
cp "$work/base.3mf" "$work/ref.3mf"
cp "$work/base.3mf" "$work/ours.3mf"

echo "Python zipfile reference ..." >&2
ref_s=$(python3 - "$work" <<'PY'
import json, os, sys, time, zipfile
work = sys.argv[1]
FOLDER, GPRE, PPRE = 'moravexapp/', 'moravexapp/gcode/v', 'moravexapp/plates/v'
LOG, MAN, LEGACY, LEGACY_PLATE = ('moravexapp/print_log.json', 'moravexapp/manifest.json',
                                  'moravexapp/latest.gcode', 'moravexapp/latest_plate.png')

def embed(path, gcode, plate, meta, app_version):
    tmp = os.path.splitext(path)[0] + '.3mf.tmp'
    with zipfile.ZipFile(path) as zin:
        names = zin.namelist()
        prints, manifest = [], {'format_version': 1, 'source_type': '3mf'}
        try:
            prints = json.loads(zin.read(LOG).decode('utf-8')).get('prints', []) if LOG in names else []
        except json.JSONDecodeError:
            pass
        try:
            manifest = json.loads(zin.read(MAN).decode('utf-8')) if MAN in names else manifest
        except json.JSONDecodeError:
            pass
        count = sum(1 for n in names if n.startswith(GPRE) and n.endswith('.gcode'))
        has_legacy = LEGACY in names and count == 0
        if count == 0 and LEGACY in names:
            count = 1
        new_version = count + 1 if gcode is not None else count
        meta['gcode_version'] = new_version
        anew = set()
        if gcode is not None:
            anew.add('%s%d.gcode' % (GPRE, new_version))
        if plate and new_version > 0:
            anew.add('%s%d.png' % (PPRE, new_version))
        with zipfile.ZipFile(tmp, 'w', zipfile.ZIP_DEFLATED) as zout:
            done = set()
            def carry(name, src):
                if name in anew or name in done:
                    return
                done.add(name)
                zout.writestr(name, zin.read(src))
            for n in names:
                if not n.startswith(FOLDER):
                    carry(n, n)
            if has_legacy:
                carry(GPRE + '1.gcode', LEGACY)
                if LEGACY_PLATE in names:
                    carry(PPRE + '1.png', LEGACY_PLATE)
            else:
                for n in names:
                    if n.startswith(GPRE) or n.startswith(PPRE):
                        carry(n, n)
            now = time.strftime('%Y-%m-%dT%H:%M:%S')
            manifest['app_version'] = app_version
            manifest['format_version'] = 2
            manifest['updated_at'] = now
            manifest['gcode_version_count'] = max(count, new_version)
            manifest.setdefault('created_at', now)
            zout.writestr(MAN, json.dumps(manifest, indent=2, ensure_ascii=False))
            zout.writestr(LOG, json.dumps({'prints': prints + [meta]}, indent=2, ensure_ascii=False))
            if gcode is not None:
                zout.writestr('%s%d.gcode' % (GPRE, new_version), gcode)
            if plate and new_version > 0:
                zout.writestr('%s%d.png' % (PPRE, new_version), plate)
    os.replace(tmp, path)
    return True, new_version

with open(os.path.join(work, 'new.gcode'), 'rb') as f:
    gcode = f.read()
with open(os.path.join(work, 'plate.png'), 'rb') as f:
    plate = f.read()
meta = {'printed_at': '2024-05-01T14:03:59', 'printer_model': 'Bench MK1'}
t0 = time.perf_counter()
result = embed(os.path.join(work, 'ref.3mf'), gcode, plate, meta, 'bench')
print('%.3f' % (time.perf_counter() - t0))
assert result == (True, 6), result
PY
)

echo "embed_print_data ..." >&2
sync
ours=$("$bin/threemf_embed_bench" embed "$work/ours.3mf" "$work/new.gcode" "$work/plate.png")
ours_s=$(sed -n 's/^wall: \([0-9.]*\) s$/\1/p' <<<"$ours")
peak_mb=$(sed -n 's/^peak: \([0-9.]*\) MB$/\1/p' <<<"$ours")
gcode_mb=$(sed -n 's/^gcode: \([0-9.]*\) MB$/\1/p' <<<"$ours")
grep -q '^result: true 6$' <<<"$ours" || { echo "embed_print_data failed: $ours" >&2; exit 1; }

python3 - "$work" <<'PY'
import json, sys, zipfile
work = sys.argv[1]
a, b = zipfile.ZipFile(work + '/ref.3mf'), zipfile.ZipFile(work + '/ours.3mf')
assert a.namelist() == b.namelist(), (a.namelist(), b.namelist())
for n in a.namelist():
    x, y = a.read(n), b.read(n)
    if n == 'moravexapp/manifest.json':
        x, y = json.loads(x), json.loads(y)
        for k in ('updated_at', 'created_at'):
            x.pop(k), y.pop(k)
    assert x == y, n
    assert b.getinfo(n).compress_type == zipfile.ZIP_DEFLATED, n
print('results equal: %d members, every member deflated' % len(a.namelist()))
PY

has=$("$bin/threemf_embed_bench" has "$work/many.3mf" 50)
has_ms=$(sed -n 's/^median: \([0-9.]*\) ms$/\1/p' <<<"$has")
grep -q '^answer: true$' <<<"$has" || { echo "has_print_data answered false" >&2; exit 1; }

# A hostile archive: 300 members whose data overlap, each quoting the next member's
# local header, the last holding 100 MB of zeros deflated, every CRC-32 true. Checking
# them all would inflate 30 GB; the overlap makes the archive damaged at once.
python3 - "$work/overlap.3mf" <<'PY'
import struct, sys, zlib

def gf2_times(mat, vec):
    s, i = 0, 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s

def gf2_square(mat):
    return [gf2_times(mat, mat[n]) for n in range(32)]

def crc32_combine(crc1, crc2, len2):
    # As zlib's: crc1 carried past len2 zero bytes, then crc2 added.
    op = [0xedb88320] + [1 << n for n in range(31)]  # one zero bit
    for _ in range(3):
        op = gf2_square(op)  # then one zero byte
    while len2:
        if len2 & 1:
            crc1 = gf2_times(op, crc1)
        len2 >>= 1
        op = gf2_square(op)
    return crc1 ^ crc2

def overlap(path, members, zeros):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = c.compress(b'\0' * zeros) + c.flush()
    kcrc = zlib.crc32(b'\0' * zeros)
    names = [b'3D/part_%03d.model' % i for i in range(members - 1)] + [b'moravexapp/gcode/v1.gcode']
    n = len(names)
    offs, at = [], 0
    for i, nm in enumerate(names):
        offs.append(at)
        at += 30 + len(nm) + (5 if i + 1 < n else 0)
    end = at + len(kernel)
    local, crc, size, csize = [None] * n, [0] * n, [0] * n, [0] * n
    for i in range(n - 1, -1, -1):
        csize[i] = end - (offs[i] + 30 + len(names[i]))
        if i == n - 1:
            size[i], crc[i] = zeros, kcrc
        else:
            size[i] = len(local[i + 1]) + size[i + 1]
            crc[i] = crc32_combine(zlib.crc32(local[i + 1]), crc[i + 1], size[i + 1])
        local[i] = struct.pack('<4sHHHHHIIIHH', b'PK\3\4', 20, 0, 8, 0, 0, crc[i], csize[i], size[i],
                               len(names[i]), 0) + names[i]
    out = bytearray()
    for i in range(n):
        out += local[i]
        if i + 1 < n:
            q = len(local[i + 1])
            out += struct.pack('<BHH', 0, q, q ^ 0xffff)
    out += kernel
    cd = len(out)
    for i in range(n):
        out += struct.pack('<4sHHHHHHIIIHHHHHII', b'PK\1\2', 20, 20, 0, 8, 0, 0, crc[i], csize[i], size[i],
                           len(names[i]), 0, 0, 0, 0, 0, offs[i]) + names[i]
    out += struct.pack('<4sHHHHIIH', b'PK\5\6', 0, 0, n, n, len(out) - cd, cd, 0)
    with open(path, 'wb') as f:
        f.write(out)

overlap(sys.argv[1], 300, 100 << 20)
PY
over=$("$bin/threemf_embed_bench" embed "$work/overlap.3mf" "$work/new.gcode" "$work/plate.png" 2>/dev/null || true)
over_s=$(sed -n 's/^wall: \([0-9.]*\) s$/\1/p' <<<"$over")
grep -q '^result: false 0$' <<<"$over" || { echo "the overlapping archive was not refused: $over" >&2; exit 1; }
over_kb=$(( $(stat -c %s "$work/overlap.3mf") / 1024 ))

awk -v r="$ref_s" -v o="$ours_s" -v p="$peak_mb" -v g="$gcode_mb" -v h="$has_ms" -v v="$over_s" -v vk="$over_kb" 'BEGIN {
  ratio = r / o
  printf "%-44s %10s %12s %s\n", "measure", "value", "target", "verdict"
  printf "%-44s %9.3fs %12s\n", "Python zipfile reference", r, "-"
  printf "%-44s %9.3fs %12s\n", "embed_print_data", o, "-"
  printf "%-44s %9.2fx %12s %s\n", "speed-up", ratio, ">= 5x", (ratio >= 5 ? "met" : "MISSED")
  printf "%-44s %8.1fMB %10.1fMB %s\n", "embed_print_data peak memory", p, g + 64, (p <= g + 64 ? "met" : "MISSED")
  printf "%-44s %8.2fms %12s %s\n", "has_print_data, 10,000 members (median)", h, "< 20 ms", (h < 20 ? "met" : "MISSED")
  printf "%-44s %8.2fms %12s %s\n", "embed refusing " vk " kB of overlapping members", v * 1000, "< 1 s", (v < 1 ? "met" : "MISSED")
}'
