#!/usr/bin/env bash
# Builds the page (frontend/dist) and the program (build/kelvo) with its tests.
# A second run on an unchanged tree does no work: the page is built again only
# when one of its inputs changed, and CMake configures again on its own when a
# CMakeLists.txt or a globbed folder changed.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build

# Everything the page build reads: its sources, its packages, its settings.
page_inputs_digest() {
  (cd frontend && find src public index.html package.json package-lock.json vite.config.js \
      ../src/settings/launch_settings.json -type f -print0 2>/dev/null |
    LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1
}

if [[ -f frontend/package.json ]]; then
  stamp=build/page-inputs.sha256
  digest=$(page_inputs_digest)
  if [[ -f frontend/dist/index.html && -f $stamp && $(cat "$stamp") == "$digest" ]]; then
    echo "page unchanged, not rebuilt"
  else
    rm -f "$stamp"
    (cd frontend && npm run build --silent)
    echo "$digest" >"$stamp"
  fi
fi

if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j"$(nproc)"
