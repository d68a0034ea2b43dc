#!/usr/bin/env bash
# Makes the Debian package from a Linux build and checks it with lintian,
# installs it with apt as a user would (its dependencies come from the
# archive), checks what it installed and that the installed program serves
# its page in the demo, then removes it again. A build without the window
# makes the package that needs no desktop library: nothing of GTK, WebKit or
# X11 may be linked or depended on. Usage: debian-package-test.sh BUILD_DIR
# [WORLD_BUILD_DIR], the second a build with the simulated world (by default
# the first).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "${1:?build folder}" && pwd)
world_dir=$(cd "${2:-$dir}" && pwd)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# Another apt or dpkg at work (an unattended upgrade, a second test) holds
# dpkg's locks for a while: wait for them instead of failing at once.
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

rm -f "$dir"/tessle-hrm*_amd64.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/tessle-hrm*_amd64.deb)
package=$(dpkg-deb -f "$deb" Package)
installed=false
holder=""
fail() {
  echo "FAIL: $package: $*" >&2
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  if $installed; then apt_get remove -y -q "$package" >/dev/null 2>&1 || true; fi
  exit 1
}

# Errors fail; warnings are shown for whoever reads the log.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian found errors in $(basename "$deb")"

# Installed while another apt holds dpkg's front-end lock, as a second apt
# would: the holder ends, and so lets go, once apt says it is waiting.
lock_held=$(mktemp)
$sudo perl -MFcntl -e '
  open(my $fh, "+<", "/var/lib/dpkg/lock-frontend") or die "cannot open the lock: $!";
  my $lock = pack("ssx4qqix4", F_WRLCK, 0, 0, 0, 0);
  fcntl($fh, F_SETLKW, $lock) or die "cannot take the lock: $!";
  $| = 1; print "held\n"; sleep;' > "$lock_held" &
holder=$!
while ! grep -q held "$lock_held"; do
  kill -0 "$holder" 2>/dev/null || fail "could not hold dpkg's lock for the test"
  sleep 0.1
done
rm -f "$lock_held"
install_log=$(mktemp)
apt_get install -y -q --no-install-recommends "$deb" > "$install_log" 2>&1 &
install=$!
while ! grep -q "Waiting for cache lock" "$install_log" && kill -0 "$install" 2>/dev/null; do sleep 0.1; done
kill "$holder" 2>/dev/null || true
wait "$holder" || true
holder=""
install_status=0
wait "$install" || install_status=$?
installed=true
if [ "$install_status" -ne 0 ]; then
  cat "$install_log" >&2
  rm -f "$install_log"
  fail "apt did not install the package while another apt held dpkg's lock"
fi
grep -q "Waiting for cache lock" "$install_log" || fail "apt went on without waiting for the held lock"
rm -f "$install_log"
/usr/bin/tessle-hrm --help | grep -q -- "--help" || fail "the installed program does not run"
sections=$(readelf -S --wide /usr/bin/tessle-hrm)
grep -q '\.symtab' <<<"$sections" || fail "the installed program has no symbol table for its traces"
! grep -q '\.debug_info' <<<"$sections" || fail "the installed program still carries its debugging information"
manual=/usr/share/man/man1/tessle-hrm.1.gz
[ -f "$manual" ] || fail "no manual page"
zcat "$manual" > "$dir/tessle-hrm.1.installed"
sh "$here/../packaging/manual_page_test.sh" /usr/bin/tessle-hrm "$dir/tessle-hrm.1.installed" ||
  fail "the manual page and --help name different options"
unit=/usr/lib/systemd/user/tessle-hrm.service
[ -f "$unit" ] || fail "no systemd user unit"
unit_program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ "$unit_program" = /usr/bin/tessle-hrm ] || fail "the user unit starts \"$unit_program\", not the installed program"

desktop_libraries='libgtk|libgdk|libwebkit|libjavascriptcore|libX|libxcb'
if [ "$package" = tessle-hrm ]; then
  entry=/usr/share/applications/tessle-hrm.desktop
  [ -f "$entry" ] || fail "no desktop entry"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the desktop entry is not valid"
  fi
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon \"$icon\" for the desktop entry"
  HRM_DEMO_PROGRAM=/usr/bin/tessle-hrm "$here/demo-test.sh" "$here/demo.sh" "$world_dir" ||
    fail "the installed program does not serve its page"
else
  [ ! -e /usr/share/applications/tessle-hrm.desktop ] || fail "a desktop entry for a program without a window"
  if linked=$(ldd /usr/bin/tessle-hrm | grep -E "$desktop_libraries"); then
    fail "the program links desktop libraries: $linked"
  fi
  # xdg-utils recommends X11 tools, which apt installs by default.
  if depended=$(dpkg-deb -f "$deb" Depends Recommends | tr ',' '\n' | grep -E "$desktop_libraries|gtk|webkit|x11|xdg-utils"); then
    fail "the package brings desktop packages along: $depended"
  fi
  # On a desktop too (a display named, web mode not asked for) it serves its page.
  HRM_UI="" DISPLAY=:0 HRM_DEMO_PROGRAM=/usr/bin/tessle-hrm "$here/demo-test.sh" "$here/demo.sh" "$world_dir" ||
    fail "the installed program does not serve its page"
fi

apt_get remove -y -q "$package" >/dev/null
installed=false
[ ! -e /usr/bin/tessle-hrm ] || fail "removing the package left the program"
echo "debian package: $(basename "$deb") is lintian-clean, installs, serves its page and is removed"
