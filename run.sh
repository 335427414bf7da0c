#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program: a window when a
# display exists, otherwise headless mode, which prints the address to open.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/kelvo "$@"
