#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Needs a built tree (./scripts/build.sh).
# Each benchmark has a time limit: one that runs past it is stopped with
# everything it started, says so, and the rest still run; so does one that
# fails. The exit status is 1 when any of them did not finish.
set -uo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j"$(nproc)" --target kelvo kelvo_bench_server || exit 1
[[ -d e2e/node_modules ]] || (cd e2e && npm ci --no-audit --no-fund) || exit 1

# Seconds each may take on this machine with room to spare; KELVO_BENCH_LIMIT
# (seconds) replaces them all, e.g. for a slower machine.
declare -A limits=(
  [bridge]=300
  [cancel_latency_bench]=300
  [idle_memory_bench]=300
  [media_bench]=900
  [merge_throughput_bench]=900
  [notify_bench]=600
  [prefetch_join_bench]=300
  [segmented_download_bench]=900
  [service_file_bench]=600
  [service_merge_bench]=900
  [service_parse_bench]=600
  [service_requests_bench]=1800
  [window_memory_bench]=420
)
unfinished=()

# step NAME COMMAND...: runs one benchmark under its limit.
step() {
  local name=$1 limit status
  shift
  limit=${KELVO_BENCH_LIMIT:-${limits[$name]:-600}}
  echo "== $name (limit ${limit} s)"
  # timeout gives the benchmark a process group of its own and signals all of
  # it, so servers it started go too.
  timeout --kill-after=15 "$limit" "$@"
  status=$?
  if ((status == 124 || status == 137)); then
    echo "!! $name did not finish within ${limit} s and was stopped"
    unfinished+=("$name: over ${limit} s")
  elif ((status != 0)); then
    echo "!! $name failed (exit status $status)"
    unfinished+=("$name: exit status $status")
  fi
}

step bridge node bench/bridge_bench.mjs
for extra in bench/*_bench.sh; do
  [[ -e "$extra" ]] || continue
  step "$(basename "$extra" .sh)" bash "$extra"
done

if ((${#unfinished[@]})); then
  echo "== did not finish"
  printf '%s\n' "${unfinished[@]}"
  exit 1
fi
