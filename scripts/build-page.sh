#!/usr/bin/env bash
# Builds the page into page/dist unless nothing it is built from has changed
# since the last build. Usage: build-page.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
page=$root/page
[ -f "$page/package.json" ] || exit 0

# What the built page depends on: its sources, its build configuration and
# the installed packages (setup.sh keeps a copy of the lock they came from).
inputs() {
  cd "$page"
  find . \( -path ./node_modules -o -path ./dist -o -path ./tests -o -path ./e2e \) -prune -o -type f -print |
    LC_ALL=C sort | xargs -d '\n' sha256sum
  sha256sum node_modules/.hrm-lock 2>/dev/null || true
}
stamp=$page/dist/.hrm-inputs
current=$(inputs | sha256sum | cut -d' ' -f1)
if [ -f "$page/dist/index.html" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$current" ]; then
  echo "The page is up to date."
  exit 0
fi
(cd "$page" && npm run --silent build)
echo "$current" > "$stamp"
