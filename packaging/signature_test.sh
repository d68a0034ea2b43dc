#!/usr/bin/env bash
# The program, the installer and the program inside the portable zip carry a
# valid Authenticode signature by the packaging's certificate.
# Usage: signature_test.sh CA.pem|- PROGRAM.exe INSTALLER.exe PORTABLE.zip
# (with "-" the system's certificate authorities vouch for the certificate).
set -euo pipefail
ca=$1
program=$2
installer=$3
portable=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q -d "$work" "$portable" tessle-hrm.exe
status=0
for exe in "$program" "$installer" "$work/tessle-hrm.exe"; do
  "$here/verify-signature.sh" "$ca" "$exe" || status=1
done
[ $status -eq 0 ] && echo "signatures: the program, the installer and the zip's program are signed"
exit $status
