#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the fuzz and
# benchmark runs need. Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++ clang libclang-rt-14-dev
  libsqlite3-dev zlib1g-dev libminizip-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 file
  libicu-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
