#!/usr/bin/env bash
# Whether FILE carries a valid Authenticode signature that CA (a PEM file,
# or "-" for the system's authorities) vouches for.
# Usage: verify-signature.sh CA.pem|- FILE.exe
set -euo pipefail
ca=()
[ "$1" != - ] && ca=(-CAfile "$1")
if ! output=$(osslsigncode verify "${ca[@]}" -in "$2" 2>&1) || ! grep -q '^Signature verification: ok' <<<"$output"; then
  echo "FAIL: $2 carries no valid signature:" >&2
  tail -5 <<<"$output" >&2
  exit 1
fi
