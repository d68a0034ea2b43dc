#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests in a normal build and in
# a build with AddressSanitizer and UndefinedBehaviorSanitizer, short runs of
# the fuzzing harnesses, then the page's component tests and the end-to-end
# tests in a real browser.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${HRM_JOBS:-$(nproc)}

"$root/scripts/setup.sh"

echo "== build"
"$root/scripts/build.sh" "$root/build" -DHRM_WARNINGS_AS_ERRORS=ON
echo "== C++ tests"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== build with sanitizers"
"$root/scripts/build.sh" "$root/build-asan" -DHRM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DHRM_WARNINGS_AS_ERRORS=ON
echo "== C++ tests with sanitizers"
# The full-size data-file generation is run once, in the optimised build. The
# program has its own handler for fatal signals, which the fault tests check.
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 ctest --output-on-failure -j "$jobs" --timeout 900 -LE full_size)

echo "== fuzzing harnesses"
# Each harness over its seeds plus a few seconds of new inputs (clang 16,
# AddressSanitizer and UndefinedBehaviorSanitizer); scripts/fuzz.sh without
# --check runs a longer campaign.
"$root/scripts/fuzz.sh" --check

if [ -f "$root/page/package.json" ]; then
  echo "== page tests"
  (cd "$root/page" && npm run --silent test)
  if [ -f "$root/page/e2e/run.sh" ]; then
    echo "== end-to-end tests"
    bash "$root/page/e2e/run.sh" "$root/build"
  fi
fi
