#!/usr/bin/env bash
# Notification fan-out: 1,000 socket.io clients of 100 customers against the hub, on 127.0.0.1.
# Twice: with the page's own client spread over KELVO_BENCH_CLIENT_PROCESSES Node
# processes (default 4), then with light native clients, so the hub is what is loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVO_BUILD_DIR:-build}
cmake --build "$build" --target kelvo_notify_fanout_server kelvo_notify_fanout_clients >/dev/null
node bench/notify_fanout.mjs "$PWD/$build/kelvo_notify_fanout_server" "${KELVO_BENCH_CLIENT_PROCESSES:-4}"
node bench/notify_fanout.mjs "$PWD/$build/kelvo_notify_fanout_server" "native:$PWD/$build/kelvo_notify_fanout_clients"
