#!/usr/bin/env bash
# Signs a Windows program in place with the Authenticode certificate given by
# the environment, or leaves it as it is when none is given:
#   HRM_SIGNING_PFX         a PKCS#12 file holding the certificate and its key,
#                           with HRM_SIGNING_PASSWORD (or HRM_SIGNING_PASSWORD_FILE)
#   HRM_SIGNING_CERT and HRM_SIGNING_KEY   the certificate (chain) and its key,
#                           PEM files
#   HRM_SIGNING_TIMESTAMP   a time-stamping server's address (optional), so the
#                           signature outlives the certificate
# Without those, a folder given after the file (the test run's) holding
# cert.pem and key.pem signs it.
# Usage: sign.sh FILE.exe [TEST_SIGNING_FOLDER]
set -euo pipefail
file=$1
test_signing=${2:-}
if [ -n "${HRM_SIGNING_PFX:-}" ]; then
  credentials=(-pkcs12 "$HRM_SIGNING_PFX")
  if [ -n "${HRM_SIGNING_PASSWORD_FILE:-}" ]; then
    credentials+=(-readpass "$HRM_SIGNING_PASSWORD_FILE")
  elif [ -n "${HRM_SIGNING_PASSWORD:-}" ]; then
    credentials+=(-pass "$HRM_SIGNING_PASSWORD")
  fi
elif [ -n "${HRM_SIGNING_CERT:-}" ] && [ -n "${HRM_SIGNING_KEY:-}" ]; then
  credentials=(-certs "$HRM_SIGNING_CERT" -key "$HRM_SIGNING_KEY")
elif [ -n "$test_signing" ]; then
  credentials=(-certs "$test_signing/cert.pem" -key "$test_signing/key.pem")
else
  echo "sign.sh: no signing certificate given; $(basename "$file") stays unsigned" >&2
  exit 0
fi
timestamp=()
[ -n "${HRM_SIGNING_TIMESTAMP:-}" ] && timestamp=(-ts "$HRM_SIGNING_TIMESTAMP")
signed=$file.signed
rm -f "$signed"
osslsigncode sign "${credentials[@]}" "${timestamp[@]}" -h sha256 \
  -n "Tessle Hearth Miner" -in "$file" -out "$signed" >/dev/null
mv -f "$signed" "$file"
