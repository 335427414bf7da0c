#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the page's lint, the
# C++ tests, the page's unit tests, the window tests under Xvfb and the browser tests.
# Screenshots and logs land in artifacts/.
set -euo pipefail
cd "$(dirname "$0")"
started=$SECONDS
./scripts/install-deps.sh
echo "=== installed ($((SECONDS - started)) s)"
./scripts/build.sh
echo "=== built ($((SECONDS - started)) s)"
mkdir -p artifacts
# Every test runs: one that does not find what it needs on this machine (a
# PostgreSQL cluster, a locale, WebKit's driver, the desktop-file validator)
# fails instead of skipping.
export KELVO_TEST_NO_SKIPS=1
failed=()
step() {
  local name=$1; shift
  local started=$SECONDS
  echo "=== $name"
  if "$@"; then echo "=== $name: passed ($((SECONDS - started)) s)"; else echo "=== $name: FAILED ($((SECONDS - started)) s)"; failed+=("$name"); fi
}
step "lint" bash -c '(cd frontend && npm run lint --silent) && (cd e2e && npm run lint --silent)'
# A throwaway PostgreSQL cluster, so every store test also runs on PostgreSQL;
# stopped when this script ends, however it ends.
trap './scripts/test-postgres.sh stop || true' EXIT
trap 'exit 130' INT TERM
postgres_up() {
  unset KELVO_TEST_POSTGRES_URL
  local url
  url=$(./scripts/test-postgres.sh start) || return 1
  export KELVO_TEST_POSTGRES_URL=$url
}
step "PostgreSQL for the tests" postgres_up
# Most tests wait (on local servers, time-outs, FFmpeg over short clips):
# at two at a time they kept two cores a third busy.
step "C++ tests" ctest --test-dir build --output-on-failure -j6
# Probes of a real standalone service, tried as an attacker would.
step "service probes" tests/probes/run.sh build
if [[ -f frontend/package.json ]]; then
  step "page unit tests" bash -c 'cd frontend && npm test --silent'
fi
step "window tests" tests/window/run.sh
if [[ -f e2e/package.json ]]; then
  step "browser tests" bash -c 'cd e2e && npm test --silent'
fi
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
