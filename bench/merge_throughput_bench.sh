#!/usr/bin/env bash
# Merge throughput of kelvo-service: many short merges asked for at once, with
# one instance and with two instances sharing one PostgreSQL database (and so
# one queue that the workers of both claim from, and one data folder for the
# finished files). The second instance starts only after the one-instance run,
# since its workers would otherwise take part in it. Only the
# service's own doors are used: parse/video for the merge link, the merge link
# itself, and the finished files appearing. Prints jobs per minute.
# Settings: KELVO_BENCH_MERGES per run (default 16), KELVO_BENCH_MEDIA_SECONDS (10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
merges=${KELVO_BENCH_MERGES:-16}
media_seconds=${KELVO_BENCH_MEDIA_SECONDS:-10}
source bench/service_bench_lib.sh

need_tools
build_targets kelvo-service
bench_begin merge-throughput

echo "preparing ${media_seconds}s of 240p video and its audio as DASH"
make_split_dash "$work/www/dash" "$media_seconds" 320x240 20
start_nginx
manifest=http://127.0.0.1:$started_port/dash/manifest.mpd
start_postgres
data=$work/data
mkdir -p "$data"
start_service "$postgres_url" "$data" "$work/service-a.log"
port_a=$started_port
token=$(seed_store "$postgres_url" 1)
read -r quality link <<<"$(merge_link "$port_a" "$token" "$manifest")"
printf 'merge: %.1f MB of video and audio each time\n' \
  "$(calc "$(du -sb "$work/www/dash" | cut -f1) / 1e6")"

now() { date +%s.%N; }
# run FIRST_JOB_ID PORT...: asks for $merges merges (new job ids from
# FIRST_JOB_ID on, so none is a repeat), spread over the ports in turn, and
# waits for all of them; prints the jobs per minute.
run() {
  local first=$1 before t0 t1 i
  shift
  local ports=("$@")
  before=$(finished_count "$data")
  t0=$(now)
  for ((i = 0; i < merges; i++)); do
    request_merge "${ports[i % ${#ports[@]}]}" "$token" "$link" $((first + i)) "$quality"
  done
  wait_finished "$data" $((before + merges))
  t1=$(now)
  calc "$merges * 60 / ($t1 - $t0)"
}
run 200000000000000000 "$port_a" >/dev/null  # warm-up: page cache, first connections
one=$(run 300000000000000000 "$port_a")
start_service "$postgres_url" "$data" "$work/service-b.log"
port_b=$started_port
two=$(run 400000000000000000 "$port_a" "$port_b")
printf '%d merges at once: one instance %.0f jobs/min, two instances on one PostgreSQL %.0f jobs/min, ratio %.3f (aim >= 0.95 on shared cores)\n' \
  "$merges" "$one" "$two" "$(calc "$two / $one")"
