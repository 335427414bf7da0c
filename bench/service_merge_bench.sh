#!/usr/bin/env bash
# The service's remote merge against the same FFmpeg command run directly: the
# same two streams fetched over HTTP from 127.0.0.1 and joined with stream copy.
# Prints the best of several runs of each and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
runs=${KELVO_BENCH_RUNS:-5}  # best of several: the machine is shared
cmake --build "$build" --target kelvo_service_merge_bench >/dev/null
driver=$root/$build/kelvo_service_merge_bench
ffmpeg=$(command -v ffmpeg)

work=$(mktemp -d /tmp/kelvo-service-merge-bench-XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
best() { sort -g | head -1; }

echo "preparing 2 min of 360p video and AAC audio in $work"
mkdir -p "$work/site" "$work/direct" "$work/files"
# Noise keeps the video from compressing to nothing, so the job moves a real amount of data.
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc=duration=120:size=640x360:rate=30,noise=alls=30:allf=t+u" \
  -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -movflags +faststart "$work/site/video.mp4"
# Index first: the test server answers no ranges, so an index at the end could not be reached.
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=120 -c:a aac -movflags +faststart "$work/site/audio.m4a"

port=$((20000 + RANDOM % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/audio.m4a" && break
  sleep 0.1
done
base="http://127.0.0.1:$port"

ua="Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0"
direct_times=(); service_times=()
run_direct() {
  local t0 t1
  rm -f "$work/direct/out.mp4"
  t0=$(now)
  env -i FFMPEG_FORCE_FLUSH=1 "$ffmpeg" \
    -reconnect 1 -reconnect_delay_max 5 -user_agent "$ua" -threads 3 -i "$base/video.mp4" \
    -reconnect 1 -reconnect_delay_max 5 -user_agent "$ua" -threads 3 -i "$base/audio.m4a" \
    -c:v copy -c:a copy -progress pipe:1 -y "$work/direct/out.mp4" >/dev/null 2>&1
  t1=$(now)
  direct_times+=("$(calc "$t1 - $t0")")
}
run_service() {
  rm -f "$work/files"/*.mp4
  service_times+=("$("$driver" "$ffmpeg" "$base/video.mp4" "$base/audio.m4a" "$work/files" | awk '$1 == "result" {print $2}')")
}
for i in $(seq "$runs"); do
  # Each goes first in turn, so neither always pays for the other's writes.
  if ((i % 2)); then run_direct; run_service; else run_service; run_direct; fi
done
ls "$work/files"/*.mp4 >/dev/null 2>&1 || { echo "the remote merge wrote nothing" >&2; exit 1; }
dt=$(printf '%s\n' "${direct_times[@]}" | best); st=$(printf '%s\n' "${service_times[@]}" | best)
printf 'ffmpeg directly %.3f s, remote merge %.3f s (request to success frame)\n' "$dt" "$st"
printf 'remote merge wall-time ratio (service / ffmpeg, aim <= 1.05): %.3f\n' "$(calc "$st / $dt")"
