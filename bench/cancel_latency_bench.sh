#!/usr/bin/env bash
# Cancel latency of each kind of job through the real program's bridge: from the
# CancelJob call to the final event, and to the last process of FFmpeg's group gone.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/cancel_latency.mjs
