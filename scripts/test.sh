#!/usr/bin/env bash
# Sets up, checks the format of the lines changed since main, builds and
# runs every test: the C++ tests in a normal build and in
# a build with AddressSanitizer and UndefinedBehaviorSanitizer, the tests that
# run threads with ThreadSanitizer, short runs of the fuzzing harnesses, then
# the page's component tests and the end-to-end tests in a real browser.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${HRM_JOBS:-$(nproc)}

"$root/scripts/setup.sh"

echo "== format of the changed lines"
"$root/scripts/format-check.sh"

echo "== the first command, on a fresh clone"
# The README's `scripts/run.sh --demo` before anything else is built, as a
# newcomer runs it; configured as the build below, which then builds only
# what the demo did not need.
HRM_CMAKE_ARGS="-DHRM_WARNINGS_AS_ERRORS=ON" "$root/scripts/demo-test.sh"

echo "== alerting rules"
# The rules the README offers, and series that make each one fire and not.
promtool check rules "$root/docs/alerts.yml"
(cd "$root/docs" && promtool test rules alerts_test.yml)

echo "== build"
"$root/scripts/build.sh" "$root/build" -DHRM_WARNINGS_AS_ERRORS=ON
echo "== C++ tests"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== Debian package"
"$root/scripts/debian-package-test.sh" "$root/build"

echo "== without the window: the program and its Debian package"
# Only the program, with the options of the build above (its objects come
# from the compiler cache); its package is run against that build's world.
cmake -S "$root" -B "$root/build-headless" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHRM_WINDOW=OFF \
  -DHRM_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$root/build-headless" -j "$jobs" --target tessle-hrm
"$root/scripts/debian-package-test.sh" "$root/build-headless" "$root/build"

echo "== Windows: cross-compiled, tests under wine"
"$root/scripts/windows-test.sh" "$root/build-windows" "$root/build"

echo "== build with sanitizers"
"$root/scripts/build.sh" "$root/build-asan" -DHRM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DHRM_WARNINGS_AS_ERRORS=ON
echo "== C++ tests with sanitizers"
# The full-size data-file generation is run once, in the optimised build. The
# program has its own handler for fatal signals, which the fault tests check.
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:allow_user_segv_handler=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 ctest --output-on-failure -j "$jobs" --timeout 900 -LE full_size)

echo "== build with ThreadSanitizer"
# Only the tests that run threads: the channel (util), the settings store's
# flush, the bridge, the miners' supervision, the backend's checks and mining
# control, the usage tracker and the metrics listener.
tsan_tests=(util_test kvstore_test shell_test miners_test backend_test tracking_test metrics_test)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHRM_TSAN=ON \
  -DHRM_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target "${tsan_tests[@]}"
echo "== C++ tests with ThreadSanitizer"
# Reports go to files, so that those of the program the tests start count
# too. The window test needs GTK and WebKit, which are not instrumented, and
# the X11 idle test (no threads) is not built here. The
# fault handler's tests run here too (its signal path must stay signal-safe).
tsan_reports="$root/build-tsan/tsan-reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
(cd "$root/build-tsan" &&
  TSAN_OPTIONS="log_path=$tsan_reports/report suppressions=$root/scripts/tsan-suppressions.txt second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE full_size \
    -E '_NOT_BUILT$|^shell_window_test$|^platform_x11_test$')
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "ThreadSanitizer reported the problems above" >&2
  exit 1
fi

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
