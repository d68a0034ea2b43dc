#!/usr/bin/env bash
# Makes the Debian package from a Linux build, installs it with apt as a user
# would (its dependencies come from the archive), checks that the installed
# program runs and its desktop entry is in place, then removes it again.
# Usage: debian-package-test.sh BUILD_DIR
set -euo pipefail
dir=$(cd "${1:?build folder}" && pwd)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/tessle-hrm_*_amd64.deb)
fail() { echo "FAIL: $*" >&2; $sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tessle-hrm >/dev/null || true; exit 1; }

$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null
/usr/bin/tessle-hrm --help | grep -q -- "--help" || fail "the installed program does not run"
sections=$(readelf -S --wide /usr/bin/tessle-hrm)
grep -q '\.symtab' <<<"$sections" || fail "the installed program has no symbol table for its traces"
! grep -q '\.debug_info' <<<"$sections" || fail "the installed program still carries its debugging information"
[ -f /usr/share/applications/tessle-hrm.desktop ] || fail "no desktop entry"
desktop-file-validate /usr/share/applications/tessle-hrm.desktop 2>/dev/null || \
  { command -v desktop-file-validate >/dev/null && fail "the desktop entry is not valid"; }
$sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tessle-hrm >/dev/null
[ ! -e /usr/bin/tessle-hrm ] || fail "removing the package left the program"
echo "debian package: $(basename "$deb") installs, runs and is removed"
