#!/usr/bin/env bash
# Probes against a real kelvo-service, each trying one way a stranger could
# harm a public service and checking the sound answer. Every probe starts its
# own instances. The probe_*.py ones (SQLite, and PostgreSQL when
# KELVO_TEST_POSTGRES_URL names a server) run side by side, as most of their
# time is waiting; the *.probe.sh ones (floods, full pools, endless streams, a
# database restart) run one after another meanwhile, as each measures its
# service's descriptors and threads. The step fails when any probe does.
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
export KELVO_SERVICE_BINARY=$binary
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()

declare -A started
for probe in "$here"/probe_*; do
  [[ -x $probe ]] || continue
  name=$(basename "$probe")
  "$probe" "$binary" >"$logs/$name.log" 2>&1 &
  started[$name]=$!
done
for probe in "$here"/*.probe.sh; do
  name=$(basename "$probe")
  began=$SECONDS
  echo "--- $name"
  if bash "$probe"; then
    echo "--- $name: held ($((SECONDS - began)) s)"
  else
    echo "--- $name: FAILED ($((SECONDS - began)) s)"
    failed+=("$name")
  fi
done

for name in "${!started[@]}"; do
  if wait "${started[$name]}"; then status=held; else status=FAILED; failed+=("$name"); fi
  echo "--- $name: $status"
  cat "$logs/$name.log"
done

if ((${#failed[@]})); then
  echo "probes that failed: ${failed[*]}"
  exit 1
fi
