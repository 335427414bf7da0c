#!/usr/bin/env bash
# Builds the page (frontend/dist) and the program (build/kelvo) with its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -f frontend/package.json ]]; then
  (cd frontend && npm run build --silent)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
