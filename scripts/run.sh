#!/usr/bin/env bash
# Sets up, builds what the program needs and starts it. With --demo it also
# builds the simulated outside world and runs the program against it, with a
# demo data directory. Nothing that is up to date is done again, and no test
# is built: scripts/test.sh builds and runs those. A new build folder is
# configured with the arguments in HRM_CMAKE_ARGS besides its own (the test
# command passes its build's, so that what is built here is not built again).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
demo=false
if [ "${1:-}" = "--demo" ]; then demo=true; fi

step() { printf '\n== [%s/4] %s\n' "$1" "$2"; }

step 1 "Checking the packages this machine needs"
"$root/scripts/setup.sh"

step 2 "Building the page"
"$root/scripts/build-page.sh"

step 3 "Building the program$($demo && echo ' and the simulated world')"
# Ninja configures again by itself when a CMakeLists.txt changes.
if [ ! -f "$build/build.ninja" ]; then
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${HRM_CMAKE_ARGS:-} >/dev/null
fi
targets=(tessle-hrm)
if $demo; then mapfile -t targets < <("$root/scripts/demo.sh" --targets); fi
cmake --build "$build" -j "${HRM_JOBS:-$(nproc)}" --target "${targets[@]}"

step 4 "Starting$($demo && echo ' the demo')"
if $demo; then
  exec "$root/scripts/demo.sh" "$build"
fi
exec "$build/tessle-hrm"
