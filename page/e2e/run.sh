#!/usr/bin/env bash
# End-to-end tests: the built program in web mode against the simulated
# outside world, its page driven through Debian's chromium.
# Usage: run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
for f in tessle-hrm world/hrm-world world/programs/fake-lspci/lspci; do
  [ -x "$build/$f" ] || { echo "missing $build/$f: build the program first" >&2; exit 1; }
done
HRM_CHROMIUM=${HRM_CHROMIUM:-$(command -v chromium || true)}
[ -n "$HRM_CHROMIUM" ] || { echo "chromium is not installed" >&2; exit 1; }
export HRM_BUILD="$build" HRM_CHROMIUM
cd "$here/.."
exec node --test --test-concurrency=1 e2e/*.test.mjs
