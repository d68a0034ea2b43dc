#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine: the
# Debian packages in debian-packages.txt and the page's npm packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; only ask for it when absent.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$root/page/package-lock.json" ]; then
  stamp="$root/page/node_modules/.hrm-lock"
  if ! cmp -s "$root/page/package-lock.json" "$stamp" 2>/dev/null; then
    (cd "$root/page" && npm ci --no-audit --no-fund)
    cp "$root/page/package-lock.json" "$stamp"
  fi
fi
