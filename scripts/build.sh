#!/usr/bin/env bash
# Builds the page and the program. Usage: build.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
if [ -f "$root/page/package.json" ]; then
  (cd "$root/page" && npm run --silent build)
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "${HRM_JOBS:-$(nproc)}"
