#!/usr/bin/env bash
# The installer under wine: a silent install puts the program and its
# Start-menu shortcut in the user's folders; a silent uninstall removes them
# and keeps the data folder, unless /REMOVEDATA asks for it to go too. Over a
# running copy of the program (in web mode, which has no window to close)
# neither changes anything when silent, and both end with a status that says
# so; run by hand, the installer offers to quit the copy: Cancel leaves both
# as they were, OK ends the copy in order and the installer goes on. Once the
# copy has ended both work. The portable zip holds the program alone.
# FAKE_TRAY.exe presses the installer's buttons (see fake_tray.cpp).
# Usage: installer_test.sh SETUP.exe PORTABLE.zip FAKE_TRAY.exe
set -euo pipefail
setup=$1
portable=$2
tray=$3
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

# The processes of this prefix whose command line has TEXT.
running() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF "$1" && return 0
  done
  return 1
}
waitUntil() {
  for _ in $(seq 1 180); do eval "$1" && return 0; sleep 0.5; done
  return 1
}
# Presses the button numbered $1 in the dialog window on top (a message box,
# or the installer's own window), once there is one.
press() {
  local _
  for _ in $(seq 1 180); do
    "$wine" "$tray" --send '#32770' 0x111 "$1" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
# Everything an install leaves, for comparing before and after.
installed() {
  sha256sum "$program" "$(dirname "$program")/uninstall.exe" "$shortcut" 2>&1
  "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TessleHearthMiner' /v InstallLocation 2>&1 | tr -d '\r'
}

local_dir=$(folder LOCALAPPDATA)
roaming=$(folder APPDATA)
program="$local_dir/Programs/Tessle Hearth Miner/tessle-hrm.exe"
shortcut="$roaming/Microsoft/Windows/Start Menu/Programs/Tessle Hearth Miner/Tessle Hearth Miner.lnk"
data="$roaming/tessle-hrm"

listing=$(unzip -l "$portable")
grep -q " tessle-hrm.exe$" <<<"$listing" || fail "the zip lacks the program"

# What the Apps list shows of the installed program.
appsEntry() {
  "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TessleHearthMiner' /v "$1" |
    tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"
}

# A running copy, started from the installed program as the Start menu would.
"$wine" "$setup" /S || fail "the first silent install ended with $?"
mkdir -p "$data"
# Every address the program would reach outside is a closed port on 127.0.0.1.
closed=http://127.0.0.1:9/
cat >"$data/endpoints.json" <<EOF
{"wallet_backend": "$closed", "explorer_mainnet": "$closed", "explorer_testnet": "$closed",
 "proxy_nodes": ["127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"], "proxy_main_host": "127.0.0.1",
 "proxy_port_main": "9", "proxy_port_other": "9", "testnet_relaypool_stratum": "stratum+tcp://127.0.0.1:9",
 "testnet_relaypool_url": "$closed", "catalogue": "${closed}miners.json", "release_feed": "${closed}releases",
 "issue_page": "${closed}issues", "tracking": "${closed}matomo.php", "runtime_installer": "${closed}vcredist_x64.exe",
 "hashalot_stratum": "stratum+tcp://127.0.0.1:9", "hashalot_api": "$closed", "hashalot_web": "$closed",
 "suprnova_stratum": "stratum+tcp://127.0.0.1:9", "suprnova_api": "$closed", "suprnova_web": "$closed",
 "zergpool_stratum": "stratum+tcp://127.0.0.1:9", "zergpool_api": "$closed", "zergpool_web": "$closed"}
EOF
rm -f "$data/page-address"
HRM_UI=web "$wine" "$program" >/dev/null 2>&1 &
copy=$!
trap 'kill $copy 2>/dev/null || true' EXIT
waitUntil '[ -s "$data/page-address" ]' || fail "the program did not start"
before=$(installed)

status=0
"$wine" "$setup" /S || status=$?
[ $status -ne 0 ] || fail "a silent install over a running copy ended with 0"
[ "$(installed)" = "$before" ] || fail "a silent install over a running copy changed the installation"
# The uninstaller started where it is, so that its status is its own (it
# takes the folder's name unquoted: the short one has no spaces)...
status=0
folder83=$("$wine" winepath -s "$("$wine" winepath -w "$(dirname "$program")" | tr -d '\r')" | tr -d '\r')
"$wine" "$(dirname "$program")/uninstall.exe" /S "_?=$folder83" || status=$?
[ $status -ne 0 ] || fail "a silent uninstall over a running copy ended with 0"
[ "$(installed)" = "$before" ] || fail "a silent uninstall over a running copy removed some of the installation"
# ... and as the Apps list starts it, from a copy of itself in the temporary folder.
"$wine" "$(dirname "$program")/uninstall.exe" /S
waitUntil '! running "_?="' || fail "the uninstaller's copy did not end"
[ "$(installed)" = "$before" ] || fail "a silent uninstall over a running copy removed some of the installation"
kill -0 $copy 2>/dev/null || fail "the running copy ended meanwhile"

# Run by hand the installer offers to quit the copy. Cancel: nothing changes.
"$wine" "$setup" &
installer=$!
press 2 || fail "the installer did not offer to quit the running copy"
status=0
wait $installer || status=$?
[ $status -eq 1 ] || fail "the installer, told to leave the copy running, ended with $status"
[ "$(installed)" = "$before" ] || fail "an installer told to leave the copy running changed the installation"
kill -0 $copy 2>/dev/null || fail "Cancel quit the running copy"
# OK: the copy ends in order (the miners stopped, the log closed), and the
# installer goes on to install (its Install, then its Close): the program's
# file is written anew (its own time is the packaged file's; the time of its
# change is now).
changed() { stat -c %.9Z "$program"; }
written=$(changed)
"$wine" "$setup" &
installer=$!
press 1 || fail "the installer did not offer to quit the running copy"
status=0
wait $copy || status=$?
trap - EXIT
[ $status -eq 0 ] || fail "the running copy the installer quit ended with $status"
asked=$(grep -n 'asked to close; shutting down' "$data/debug.log" | tail -n 1 | cut -d: -f1)
ended=$(grep -n 'Shut down' "$data/debug.log" | tail -n 1 | cut -d: -f1)
[ -n "$asked" ] && [ -n "$ended" ] && [ "$asked" -lt "$ended" ] ||
  fail "the copy did not end in order: $(tail -n 8 "$data/debug.log")"
# A press while the files are copied finds the button disabled.
for _ in $(seq 1 180); do
  kill -0 $installer 2>/dev/null || break
  press 1 || true
  sleep 0.5
done
status=0
wait $installer || status=$?
[ $status -eq 0 ] || fail "the installer that quit the copy ended with $status"
[ "$(changed)" != "$written" ] || fail "the installer that quit the copy left the old program"
[ -f "$shortcut" ] || fail "the installer that quit the copy left no shortcut"
echo "installer: over a running copy the installer and the uninstaller changed nothing and said so when silent; by hand the installer quit it in order and installed"

# With no copy running.
for removeData in no yes; do
  "$wine" "$setup" /S
  [ -f "$program" ] || fail "not installed: $program"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut: $shortcut"
  if [ $removeData = no ]; then
    # The size in KiB: the program alone is several megabytes.
    size=$(appsEntry EstimatedSize)
    [ -n "$size" ] && [ $((size)) -gt 1024 ] || fail "the Apps-list entry's EstimatedSize is '$size'"
    [ "$(appsEntry Publisher)" = Tessle ] || fail "the Apps-list entry names no publisher"
    # The uninstaller is made by the installer: it too may import only
    # system DLLs, and is signed as the program is.
    uninstaller="$(dirname "$program")/uninstall.exe"
    bash "$here/imports_test.sh" x86_64-w64-mingw32-objdump "$uninstaller" >/dev/null
    if [ -n "${HRM_SIGNING_CA:-}" ]; then
      for exe in "$program" "$uninstaller"; do bash "$here/verify-signature.sh" "$HRM_SIGNING_CA" "$exe"; done
    fi
  fi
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
