#!/usr/bin/env bash
# Takes the picture of the native window (docs/window.png): the program in
# window mode on the demo world (scripts/demo.sh) under a virtual X server,
# a new wallet typed in as a user would, and the mining screen once the fake
# miners' rates have climbed. Everything it makes, the 1.28 GB data file
# included, goes to a temporary folder that is removed at the end.
# Usage: capture-window.sh [BUILD_DIR [OUT.png]]
# Needs the Debian packages xvfb, xdotool and imagemagick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$(realpath -m "${2:-$root/docs/window.png}")
for tool in xvfb-run xdotool import; do
  command -v "$tool" > /dev/null || { echo "capture-window.sh needs $tool (Debian packages xvfb, xdotool, imagemagick)" >&2; exit 1; }
done
[ -x "$build/tessle-hrm" ] && [ -x "$build/world/hrm-world" ] || { echo "build the program and the world in $build first" >&2; exit 1; }

# The rest runs on a virtual screen of its own, the window's size.
if [ -z "${HRM_CAPTURE_SCREEN:-}" ]; then
  unset WAYLAND_DISPLAY
  exec env HRM_CAPTURE_SCREEN=1 xvfb-run -a -s "-screen 0 800x400x24" "$0" "$build" "$out"
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/hrm-window.XXXXXX")
run=""
finish() {
  # The demo's process group: the program ends its miners, demo.sh the world.
  if [ -n "$run" ]; then
    kill -TERM -- "-$run" 2> /dev/null || true
    for _ in $(seq 100); do kill -0 -- "-$run" 2> /dev/null || break; sleep 0.1; done
  fi
  rm -rf "$demo"
}
trap finish EXIT
log=$demo/demo.log
# A fresh demo folder and the language the picture is in.
HRM_DEMO_DIR=$demo/run LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 setsid "$root/scripts/demo.sh" "$build" > "$log" 2>&1 &
run=$!

# Waits up to $1 seconds for a command to succeed.
within() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  echo "capture-window.sh: gave up waiting for: $*" >&2
  cat "$log" >&2
  return 1
}

within 60 xdotool search --name '^Tessle Hearth Miner$' > /dev/null
window=$(xdotool search --name '^Tessle Hearth Miner$' | head -1)
debuglog=$demo/run/appdata/tessle-hrm/debug.log
# The page has loaded a few seconds after the window shows.
within 60 test -s "$debuglog"
sleep 5

# The welcome screen's two password fields, then Enter, as on docs/welcome.png.
xdotool mousemove --window "$window" 400 133 click 1
xdotool type --delay 20 'window picture'
xdotool mousemove --window "$window" 400 188 click 1
xdotool type --delay 20 'window picture'
xdotool key Return

# Mining has started once the program says so; the rates then climb for a while.
within 300 grep -q "Starting mining process" "$debuglog"
sleep 25
xdotool mousemove 0 0
import -window "$window" "$out"
echo "window picture: $out"
