#!/bin/sh
# Runs a window test under a virtual X server; exit 77 tells CTest it was skipped.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIPPED: xvfb-run is not installed (Debian package xvfb)"
  exit 77
fi
unset WAYLAND_DISPLAY
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# xvfb-run -a can pick the same free display as another server starting at
# the same moment; that start failure is worth another try.
for attempt in 1 2 3; do
  xvfb-run -a -s "-screen 0 1024x768x24" "$@" >"$out" 2>&1
  status=$?
  cat "$out"
  grep -q "Xvfb failed to start" "$out" || exit $status
  echo "(the virtual X server did not start; attempt $attempt)"
done
exit $status
