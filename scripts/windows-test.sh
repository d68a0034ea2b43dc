#!/usr/bin/env bash
# Cross-compiles the Windows program and the tests that apply to Windows, and
# runs them under wine. Usage: windows-test.sh [BUILD_DIR [LINUX_BUILD_DIR]]
# The libraries come from scripts/windows-deps.sh (cached outside the tree);
# wine runs in a prefix of its own inside the build folder. With the folder
# of a Linux build (which has the simulated world) it also runs the
# end-to-end smoke: the Windows program under wine mining against that world.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# Absolute: wine takes its prefix only so.
dir=$(realpath -m "${1:-$root/build-windows}")
linux_build=${2:+$(realpath -m "$2")}
jobs=${HRM_JOBS:-$(nproc)}

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/windows-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

start=$SECONDS
deps=$("$here/windows-deps.sh")
echo "windows: libraries ready in $((SECONDS - start)) s ($deps)"

# The page the program embeds, with its npm packages on a fresh clone.
"$here/setup.sh"
"$here/build-page.sh"

# The packages are signed: with the certificate the environment names, else
# with a test certificate made here (kept with the build, which signs with it
# on every rebuild), which the tests then check them against.
signing_ca=-
signing=""
if [ -z "${HRM_SIGNING_PFX:-}" ] && [ -z "${HRM_SIGNING_CERT:-}" ]; then
  signing=$dir/test-signing
  if [ ! -f "$signing/cert.pem" ]; then
    mkdir -p "$signing"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tessle Hearth Miner test signing" \
      -addext "extendedKeyUsage=codeSigning" -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
  fi
  signing_ca=$signing/cert.pem
fi

start=$SECONDS
# Optimised as the packages are, without debugging information: the cross
# build's objects would be three times their size and take longer to build
# and link.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-toolchain.cmake" -DHRM_WINDOWS_DEPS="$deps" \
  -DHRM_SIGNING_CA="$signing_ca" -DHRM_TEST_SIGNING="$signing" -DHRM_WARNINGS_AS_ERRORS=ON >/dev/null
export HRM_WINEPREFIX=$dir/wineprefix
cmake --build "$dir" -j "$jobs"
# The fake programs the world serves to the Windows program.
if [ -n "$linux_build" ]; then cmake --build "$dir" -j "$jobs" --target windows-fakes; fi
echo "windows: built in $((SECONDS - start)) s"

start=$SECONDS
status=0
# Wine's display driver that needs no display: the tests may make windows
# (the notification area's stands in for the taskbar's), which show nowhere.
# The server restarts so that the prefix's programs load it; the tests start
# once the old one has gone (a test that reached it as it went lost it).
"$root/cmake/wine-run.sh" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null
WINEPREFIX=$HRM_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$HRM_WINEPREFIX wineserver -w 2>/dev/null || true
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=$?
echo "windows: tests under wine in $((SECONDS - start)) s"
# The wine server of this prefix lingers for a while after its last program.
WINEPREFIX=$HRM_WINEPREFIX wineserver -k 2>/dev/null || true

if [ -n "$linux_build" ]; then
  start=$SECONDS
  node "$here/windows-smoke.mjs" "$dir" "$linux_build" || status=1
  echo "windows: end-to-end smoke under wine in $((SECONDS - start)) s"
fi
exit $status
