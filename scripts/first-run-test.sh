#!/usr/bin/env bash
# The README's first command as a newcomer runs it on a fresh clone, before
# anything else is built: `scripts/run.sh --demo`, here in web mode. Passes
# when the page's address it prints answers a call over the bridge, and the
# demo, ended as Ctrl-C ends it, leaves none of its processes behind.
# Usage: first-run-test.sh; HRM_CMAKE_ARGS as for run.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hrm-first-run.XXXXXX")
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ]; then kill -TERM -- "-$demo_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/runtime" && chmod 700 "$scratch/runtime"

# A session of its own, so that the interrupt below reaches the demo's whole
# process group as a terminal's Ctrl-C does.
HRM_UI=web HRM_DEMO_DIR="$scratch/demo" XDG_RUNTIME_DIR="$scratch/runtime" \
  setsid "$root/scripts/run.sh" --demo > "$scratch/run.log" 2>&1 < /dev/null &
demo_pid=$!
fail() {
  echo "FAIL: $*" >&2
  echo "--- scripts/run.sh --demo said:" >&2
  cat "$scratch/run.log" >&2
  exit 1
}

# Building comes first; then the program prints its page's address.
address=""
while [ -z "$address" ]; do
  address=$(sed -n 's/^HRM page: //p' "$scratch/run.log" | head -n 1)
  if [ -z "$address" ] && ! kill -0 "$demo_pid" 2>/dev/null; then fail "the demo ended without serving its page"; fi
  [ -n "$address" ] || sleep 0.5
done
version=$(node "$root/scripts/bridge-call.mjs" "$address" GetVersion) || fail "the page at $address did not answer a call"
[ -n "$version" ] && [ "$version" != null ] || fail "the page answered GetVersion with \"$version\""

kill -INT -- "-$demo_pid"
status=0
wait "$demo_pid" || status=$?
# Whatever of the group is still there after run.sh has ended was left behind.
if left=$(pgrep -g "$demo_pid"); then
  fail "the demo's processes $(echo $left) are still running after it ended"
fi
demo_pid=""
echo "first run: scripts/run.sh --demo served its page ($address), answered GetVersion with $version, ended with status $status"
