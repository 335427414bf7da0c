#!/usr/bin/env bash
# Runs every benchmark and prints its ratios. Needs a built tree (./scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j"$(nproc)" --target kelvo kelvo_bench_server
[[ -d e2e/node_modules ]] || (cd e2e && npm ci --no-audit --no-fund)
echo "== bridge"
node bench/bridge_bench.mjs
for extra in bench/*_bench.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $(basename "$extra" .sh)"
  bash "$extra"
done
