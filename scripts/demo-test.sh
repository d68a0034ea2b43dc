#!/usr/bin/env bash
# Starts the demo in web mode with a data folder and a runtime folder of its
# own, and passes when the page's address it prints answers a call over the
# bridge and the demo, ended as Ctrl-C ends it, leaves none of its processes
# behind. Usage: demo-test.sh [COMMAND [ARGUMENT]...]; by default the
# README's first command, `scripts/run.sh --demo`, which builds what the demo
# needs first (HRM_CMAKE_ARGS as for run.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hrm-demo-test.XXXXXX")
demo_pid=""
cleanup() {
  # The group, and the process itself should it not have made its session yet.
  if [ -n "$demo_pid" ]; then kill -TERM -- "-$demo_pid" "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/runtime" && chmod 700 "$scratch/runtime"
command=("$@")
if [ ${#command[@]} -eq 0 ]; then command=("$root/scripts/run.sh" --demo); fi

# The log is there before the command starts, for the wait below to read.
: > "$scratch/run.log"
# A session of its own, so that the interrupt below reaches the demo's whole
# process group as a terminal's Ctrl-C does.
HRM_UI=${HRM_UI-web} HRM_DEMO_DIR="$scratch/demo" XDG_RUNTIME_DIR="$scratch/runtime" \
  setsid "${command[@]}" > "$scratch/run.log" 2>&1 < /dev/null &
demo_pid=$!
fail() {
  echo "FAIL: $*" >&2
  echo "--- ${command[*]} said:" >&2
  tail -n 60 "$scratch/run.log" >&2
  exit 1
}

# Building comes first; then the program prints its page's address.
address=""
while [ -z "$address" ]; do
  address=$(sed -n 's/^HRM page: //p' "$scratch/run.log" | head -n 1)
  # Printed to a file, the address names the file that holds it with its token.
  if [[ $address =~ \(the\ address\ with\ its\ token\ is\ in\ (.+)\)$ ]]; then
    address=$(head -n 1 "${BASH_REMATCH[1]}")
  fi
  if [ -z "$address" ] && ! kill -0 "$demo_pid" 2>/dev/null; then fail "the demo ended without serving its page"; fi
  [ -n "$address" ] || sleep 0.5
done
version=$(node "$root/scripts/bridge-call.mjs" "$address" GetVersion) || fail "the page at $address did not answer a call"
[ -n "$version" ] && [ "$version" != null ] || fail "the page answered GetVersion with \"$version\""

kill -INT -- "-$demo_pid"
status=0
wait "$demo_pid" || status=$?
# Whatever of the group is still there after the command has ended was left behind.
if left=$(pgrep -g "$demo_pid"); then
  fail "the demo's processes $(echo $left) are still running after it ended"
fi
demo_pid=""
echo "demo: ${command[*]} served its page ($address), answered GetVersion with $version, ended with status $status"
