#!/usr/bin/env bash
# Installs what is missing, builds, and shows the programs at work on the bundled
# samples: the renderers turn each sample into a PNG thumbnail with its metadata, and
# the watcher reports a library file that is added, changed and removed, and a new
# G-code file, printing every event it sends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
bin=$root/build/bin

work=$(mktemp -d /tmp/quillmesh-demo-XXXXXX)
out=$work/thumbnails
mkdir -p "$out"
echo "== Demo folder: $work"

# --- Thumbnails --------------------------------------------------------------------
echo
echo "== Thumbnails of the bundled samples (written to $out)"
shopt -s nullglob
for f in samples/*.stl; do
  name=$(basename "${f%.*}")
  echo "-- thumbstl $f"
  "$bin/thumbstl" "$f" "$out/$name.png" 256 --info
done
for f in samples/*.obj; do
  name=$(basename "${f%.*}")
  echo "-- thumbobj $f"
  "$bin/thumbobj" "$f" "$out/$name.png" 256 --info
done
for f in samples/*.model; do
  name=$(basename "${f%.*}")
  echo "-- thumb3mf --render-3mf < $f"
  "$bin/thumb3mf" --render-3mf "$out/$name.png" 256 --per-object "$out/$name" < "$f"
done
ls -l "$out"

# --- The watcher -------------------------------------------------------------------
echo
echo "== The watcher on a sample library"
app=$work/app
data=$work/data
lib=$work/library
gcode=$work/gcode
mkdir -p "$app" "$data/db" "$lib" "$gcode"
cp "$bin/watcher" "$app/"
cat > "$data/db/config.json" <<JSON
{
  "library_folders": [{"path": "$lib", "name": "Demo", "enabled": true, "added_at": "2026-01-01T00:00:00"}],
  "watcher_interval": 1,
  "gcode_watch_folders": ["$gcode"]
}
JSON

mkfifo "$work/commands"
QUILLMESH_DATA_DIR=$data "$app/watcher" <"$work/commands" >"$work/events" 2>"$work/stderr" &
pid=$!
exec 3>"$work/commands"

wait_for() { # <text> : waits until the watcher has sent an event containing it
  for _ in $(seq 1 150); do
    grep -qF -- "$1" "$work/events" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "(no event with '$1' seen)" >&2
}

wait_for '"state": "watching"'
sample=$(ls samples/*.stl 2>/dev/null | head -n 1 || true)
if [ -n "$sample" ]; then cp "$sample" "$lib/bracket.stl"; else printf 'solid x\nendsolid x\n' > "$lib/bracket.stl"; fi
echo "   added $lib/bracket.stl"
wait_for '"file_changed"'
# The scanner (outside this repository) would index it now; do its part by hand so the
# deletion clean-up has rows to remove.
sqlite3 "$data/db/stl_index.db" \
  "INSERT INTO stl_files (filename, filepath, directory, thumbnail_path)
   VALUES ('bracket.stl', '$lib/bracket.stl', '$lib', 'bracket.png');"
first_png=$(ls "$out"/*.png 2>/dev/null | head -n 1 || true)
if [ -n "$first_png" ]; then cp "$first_png" "$data/thumbnails/bracket.png"; else : > "$data/thumbnails/bracket.png"; fi
sleep 1.5
touch -d '1 minute ago' "$lib/bracket.stl"
echo "   changed the modification time of bracket.stl"
sleep 2.5
rm "$lib/bracket.stl"
echo "   removed bracket.stl"
wait_for 'Datei geloescht'
printf 'G1 X0 Y0\n' > "$gcode/benchy.gcode"
touch -d '10 seconds ago' "$gcode/benchy.gcode"
echo "   sliced $gcode/benchy.gcode (the G-code scanner polls every 10 s)"
wait_for '"gcode_detected"'
echo '{"cmd": "lock_paths", "paths": ["/demo/a.stl"]}' >&3
echo '{"cmd": "shutdown"}' >&3
exec 3>&-
status=0
wait "$pid" || status=$?

echo
echo "-- events on stdout (metrics events left out):"
grep -v '"evt": "metrics"' "$work/events" || true
echo "-- stderr:"
cat "$work/stderr"
echo "-- thumbnail left for bracket.stl: $(ls "$data/thumbnails/bracket.png" 2>/dev/null || echo none)"
echo "-- rows left for bracket.stl: $(sqlite3 "$data/db/stl_index.db" "SELECT count(*) FROM stl_files WHERE filename = 'bracket.stl'")"
echo "-- exit status: $status"
