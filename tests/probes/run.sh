#!/usr/bin/env bash
# Probes against a real kelvo-service: each probe_*.py starts its own instances
# (on SQLite, and on PostgreSQL when KELVO_TEST_POSTGRES_URL names a server),
# tries one way a stranger could harm a public service, and checks the sound
# answer. The probes run side by side, as most of their time is waiting.
#
#   tests/probes/run.sh [BUILD_DIR]   (default: build)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
binary=$build/src/service/kelvo-service
if [[ ! -x $binary ]]; then
  echo "no $binary: build the kelvo-service target first" >&2
  exit 2
fi
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A started
for probe in "$here"/probe_*; do
  [[ -x $probe ]] || continue
  name=$(basename "$probe")
  "$probe" "$binary" >"$logs/$name.log" 2>&1 &
  started[$name]=$!
done
failed=()
for name in "${!started[@]}"; do
  if wait "${started[$name]}"; then status=held; else status=FAILED; failed+=("$name"); fi
  echo "--- $name: $status"
  cat "$logs/$name.log"
done
if ((${#failed[@]})); then
  echo "probes that failed: ${failed[*]}"
  exit 1
fi
