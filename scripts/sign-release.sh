#!/usr/bin/env bash
# Signs an update package for the self-update and prints the public key that
# checks it.
#
#   scripts/sign-release.sh <private-key.pem> <package.zip>
#
# Writes <package.zip>.sig (the standard base64 of the 64-byte raw Ed25519
# signature of the whole package, no line end) and prints the standard base64
# of the key's 32 raw public bytes: the value of KELVO_UPDATE_PUBLIC_KEY and of
# the built-in default in src/settings/settings.cpp. Upload the package and its
# .sig side by side. Make a key once, and keep it off the build machines:
#
#   openssl genpkey -algorithm ed25519 -out release-key.pem
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 <private-key.pem> <package.zip>" >&2
  exit 2
fi
key=$1
package=$2
[[ -f "$key" ]] || { echo "no private key at $key" >&2; exit 1; }
[[ -f "$package" ]] || { echo "no package at $package" >&2; exit 1; }

signature=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$package" | base64 -w0)
printf '%s' "$signature" > "$package.sig"
# An Ed25519 public key in DER ends with its 32 raw bytes.
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0
echo
