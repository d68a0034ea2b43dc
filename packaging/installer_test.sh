#!/usr/bin/env bash
# The installer under wine: a silent install puts the program and its
# Start-menu shortcut in the user's folders; a silent uninstall removes them
# and keeps the data folder, unless /REMOVEDATA asks for it to go too. The
# portable zip holds the program alone.
# Usage: installer_test.sh SETUP.exe PORTABLE.zip
set -euo pipefail
setup=$1
portable=$2
here=$(cd "$(dirname "$0")" && pwd)
wine=$(dirname "$here")/cmake/wine-run.sh
: "${HRM_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/tessle-hrm/wineprefix}"
export WINEPREFIX=$HRM_WINEPREFIX WINEDEBUG=-all

fail() { echo "FAIL: $*" >&2; exit 1; }
folder() { winepath -u "$("$wine" cmd /c "echo %$1%" | tr -d '\r')"; }
# The uninstaller copies itself away and runs from there, so wine returns
# before it is done: wait for what it removes.
waitGone() {
  for _ in $(seq 1 120); do [ -e "$1" ] || return 0; sleep 0.5; done
  return 1
}

local_dir=$(folder LOCALAPPDATA)
roaming=$(folder APPDATA)
program="$local_dir/Programs/Tessle Hearth Miner/tessle-hrm.exe"
shortcut="$roaming/Microsoft/Windows/Start Menu/Programs/Tessle Hearth Miner/Tessle Hearth Miner.lnk"
data="$roaming/tessle-hrm"

listing=$(unzip -l "$portable")
grep -q " tessle-hrm.exe$" <<<"$listing" || fail "the zip lacks the program"

for removeData in no yes; do
  "$wine" "$setup" /S
  [ -f "$program" ] || fail "not installed: $program"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut: $shortcut"
  mkdir -p "$data"
  echo kept > "$data/keyfile.hex"
  if [ $removeData = yes ]; then
    "$wine" "$(dirname "$program")/uninstall.exe" /S /REMOVEDATA
    waitGone "$data" || fail "/REMOVEDATA kept the data folder"
  else
    "$wine" "$(dirname "$program")/uninstall.exe" /S
  fi
  waitGone "$program" || fail "the uninstaller left the program"
  waitGone "$shortcut" || fail "the uninstaller left the shortcut"
  if [ $removeData = no ]; then
    [ "$(cat "$data/keyfile.hex" 2>/dev/null)" = kept ] || fail "the uninstaller removed the data folder"
  fi
done
rm -rf "$data"
echo "installer: installed and uninstalled silently"
