#!/usr/bin/env bash
# Notification fan-out: 1,000 socket.io clients of 100 customers against the hub, on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELVO_BUILD_DIR:-build}
cmake --build "$build" --target kelvo_notify_fanout_server >/dev/null
node bench/notify_fanout.mjs "$PWD/$build/kelvo_notify_fanout_server"
