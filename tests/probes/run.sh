#!/usr/bin/env bash
# Slow probes of a real standalone service, tried the way an attacker would:
# every *.probe.sh in this folder, each against instances of its own. All
# run; the step fails when any of them does.
set -uo pipefail
cd "$(dirname "$0")"
failed=()
for probe in ./*.probe.sh; do
  started=$SECONDS
  echo "--- $probe"
  if bash "$probe"; then
    echo "--- $probe: passed ($((SECONDS - started)) s)"
  else
    echo "--- $probe: FAILED ($((SECONDS - started)) s)"
    failed+=("$probe")
  fi
done
if ((${#failed[@]})); then
  echo "probes FAILED: ${failed[*]}"
  exit 1
fi
