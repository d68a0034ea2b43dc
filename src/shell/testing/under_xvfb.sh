#!/bin/sh
# Runs a window test under a virtual X server; exit 77 tells CTest it was skipped.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIPPED: xvfb-run is not installed (Debian package xvfb)"
  exit 77
fi
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
