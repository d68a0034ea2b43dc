#!/usr/bin/env bash
# Sets up, builds and starts the program. With --demo it runs against the
# simulated outside world on this machine, with a demo data directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [ "${1:-}" = "--demo" ]; then
  exec "$root/scripts/demo.sh" "$root/build"
fi
exec "$root/build/tessle-hrm"
