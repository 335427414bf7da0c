#!/usr/bin/env bash
# parse/video through kelvo-service against the same yt-dlp command run
# directly, for a direct MP4 link served on 127.0.0.1. Both sides run in turn,
# several times; the medians and their ratio are printed.
# Settings: KELVO_BENCH_RUNS (default 9); KELVO_BENCH_BASE_SERVICE, the path of
# another build's kelvo-service, measured in the same rounds (a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
runs=${KELVO_BENCH_RUNS:-9}
source bench/service_bench_lib.sh

build_targets kelvo-service
ytdlp=$(command -v yt-dlp)
bench_begin service-parse

mkdir -p "$work/site" "$work/data"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=25:duration=10" \
  -f lavfi -i "sine=frequency=440:duration=10" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac \
  -shortest -movflags +faststart "$work/site/clip.mp4"
site_port=$(free_port)
python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
bench_pids+=($!)
wait_for_port "$site_port"
link="http://127.0.0.1:$site_port/clip.mp4"

start_service "sqlite://$work/data/service.db" "$work/data"
service_port=$started_port
token=$(seed_store "$work/data/service.db" 1)
base=${KELVO_BENCH_BASE_SERVICE:-}
if [[ -n $base ]]; then
  mkdir -p "$work/base"
  start_service "sqlite://$work/base/service.db" "$work/base" "$work/base.log" "$base"
  base_port=$started_port
  base_token=$(seed_store "$work/base/service.db" 1)
fi

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The arguments the service's probe gives yt-dlp (src/media/probe.cpp).
run_direct() {
  local t0 t1
  t0=$(now)
  "$ytdlp" -j --default-search ytsearch --socket-timeout 30 -- "$link" >"$work/direct.json" 2>&1
  t1=$(now)
  calc "$t1 - $t0" >>"$work/direct.times"
}
# run_service [PORT TOKEN NAME]: this build's service unless another is named.
run_service() {
  local job port=${1:-$service_port} bearer=${2:-$token} name=${3:-service}
  job=$(printf '%018d' $((RANDOM * 32768 + RANDOM)))
  curl -sf -o "$work/$name.json" -w '%{time_total}\n' -H "Authorization: Bearer $bearer" \
    --data-urlencode "url=$link" --data "jobId=$job&lang=en&app=1024" \
    "http://127.0.0.1:$port/api/v1/client/parse/video" >>"$work/$name.times"
  grep -q '"state":0' "$work/$name.json" || { echo "parse refused: $(head -c 300 "$work/$name.json")" >&2; exit 1; }
}
run_base() { if [[ -n $base ]]; then run_service "$base_port" "$base_token" base; fi; }

run_direct; run_service; run_base  # warm the disk cache and Python's bytecode
: >"$work/direct.times"; : >"$work/service.times"; : >"$work/base.times"
for i in $(seq "$runs"); do
  if ((i % 2)); then run_direct; run_service; run_base; else run_base; run_service; run_direct; fi
done
grep -q '"url"' "$work/direct.json" || { echo "yt-dlp found nothing: $(head -c 300 "$work/direct.json")" >&2; exit 1; }
dt=$(median <"$work/direct.times"); st=$(median <"$work/service.times")
printf 'yt-dlp directly %.3f s, parse/video through the service %.3f s (medians of %d)\n' "$dt" "$st" "$runs"
printf 'parse/video wall-time ratio (service / yt-dlp, aim <= 1.05): %.3f\n' "$(calc "$st / $dt")"
if [[ -n $base ]]; then
  bt=$(median <"$work/base.times")
  printf 'the other build (%s): %.3f s, ratio %.3f\n' "$base" "$bt" "$(calc "$bt / $dt")"
  cmp -s <(jq -S 'del(.message.cover)' "$work/base.json") <(jq -S 'del(.message.cover)' "$work/service.json") ||
    echo "the two builds answered differently: $(head -c 300 "$work/base.json") / $(head -c 300 "$work/service.json")" >&2
fi
