#!/usr/bin/env bash
# Media benchmarks, printed as ratios against a reference tool on this machine:
#   direct download of a 1 GB file (with a page connected to the event stream) against curl,
#   the local media file server (whole 1 GB file, 1,000 random 1 MB ranges) against nginx,
#   the merge job against running the same ffmpeg command directly.
# Every server listens on 127.0.0.1; nginx runs from a configuration in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
runs=${KELVO_BENCH_RUNS:-5}  # best of several: the machine is shared
cmake --build "$build" --target kelvo_media_bench_server >/dev/null
driver=$root/$build/kelvo_media_bench_server

work=$(mktemp -d /tmp/kelvo-media-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers do not run as root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
elapsed() { calc "$2 - $1"; }
ratio() { printf '%.3f' "$(calc "$1 / $2")"; }
best() { sort -g | head -1; }  # the shortest of several timings
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

echo "preparing a 1 GB file and a 2 min merge fixture in $work"
head -c 1073741824 /dev/urandom >"$work/big.bin"
# Noise keeps the video from compressing to nothing, so the job moves about 140 MB.
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc=duration=120:size=640x360:rate=30,noise=alls=30:allf=t+u" \
  -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -movflags +faststart "$work/video.mp4"
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=120 -c:a aac "$work/audio.m4a"
size=$(stat -c %s "$work/big.bin")

# --- nginx, the reference server ---------------------------------------------
nginx_port=$((20000 + RANDOM % 20000))
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
nginx_url=http://127.0.0.1:$nginx_port
for _ in $(seq 50); do curl -s -o /dev/null "$nginx_url/" && break; sleep 0.1; done

# Starts the driver in a mode; sets driver_pid, base (origin), cookie ("name=value")
# and key (the bridge key the page sends with the event stream: the session secret).
start_driver() {
  coproc DRIVER { HOME=$work exec "$driver" "$@" 2>/dev/null; }
  driver_pid=$DRIVER_PID
  pids+=("$driver_pid")
  local address
  read -r address <&"${DRIVER[0]}"
  base=$(sed -E 's#^(http://[^/]+).*#\1#' <<<"$address")
  curl -s -c "$work/jar" -o /dev/null "$address"
  cookie=$(awk '!/^# / && NF >= 7 {print $6 "=" $7}' "$work/jar" | tail -1)
  key=${address##*/session/}
}
stop_driver() {
  exec {DRIVER[1]}>&-
  kill "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
}

# --- direct download -----------------------------------------------------------
echo
echo "== direct download of 1 GB"
curl_times=()
for _ in $(seq "$runs"); do
  rm -f "$work/curl.bin"
  t0=$(now); curl -sf -o "$work/curl.bin" "$nginx_url/big.bin"; t1=$(now)
  curl_times+=("$(elapsed "$t0" "$t1")")
done
curl_s=$(printf '%s\n' "${curl_times[@]}" | best)
rm -f "$work/curl.bin"

start_driver download "$nginx_url/big.bin" "$work/kelvo.bin"
# A page connected to the event stream, reading every progress event.
curl -sN -H "Cookie: $cookie" -H "X-Kelvo-Bridge-Key: $key" "$base/bridge/events" >"$work/events.txt" &
sse_pid=$!
pids+=("$sse_pid")
sleep 0.5
kelvo_times=()
emitted=0
for _ in $(seq "$runs"); do
  echo go >&"${DRIVER[1]}"
  while read -r tag seconds count <&"${DRIVER[0]}"; do [[ "$tag" == result ]] && break; done
  kelvo_times+=("$seconds")
  emitted=$((emitted + count))
  rm -f "$work/kelvo.bin"
done
for _ in $(seq 100); do
  delivered=$(grep -c '^event: DOWNLOAD_EVENT' "$work/events.txt" || true)
  ((delivered >= emitted)) && break
  sleep 0.1
done
download_peak=$(peak_kib "$driver_pid")
kill "$sse_pid" 2>/dev/null || true
stop_driver
kelvo_s=$(printf '%s\n' "${kelvo_times[@]}" | best)
printf 'curl:   %.3f s (%.0f MB/s)\n' "$curl_s" "$(calc "$size / $curl_s / 1000000")"
printf 'kelvo:  %.3f s (%.0f MB/s), %d progress events, %d delivered to the page, peak memory %d KiB\n' \
  "$kelvo_s" "$(calc "$size / $kelvo_s / 1000000")" "$emitted" "$delivered" "$download_peak"
echo "download throughput ratio (kelvo / curl, aim >= 0.9): $(ratio "$curl_s" "$kelvo_s")"

# --- local media file server -----------------------------------------------------
echo
echo "== local media file server"
link=/$(printf '%s' "$work/big.bin" | base64 -w0).file
# One curl, one kept-alive connection, 1,000 random ranges of 1 MB.
make_ranges() {  # $1 url, $2 extra header line or ""
  local mib=$((1024 * 1024)) i first
  RANDOM=42
  for i in $(seq 1000); do
    first=$(( (RANDOM * 32768 + RANDOM) % (size - mib) ))
    if ((i > 1)); then echo "next"; fi
    echo "url = \"$1\""
    echo "output = \"/dev/null\""
    echo "header = \"Range: bytes=$first-$((first + mib - 1))\""
    if [[ -n "$2" ]]; then echo "header = \"$2\""; fi
  done
}
time_whole() {  # $1 url, $2 header
  local t0 t1
  t0=$(now); curl -sf -o /dev/null -H "${2:-X-Bench: 1}" "$1"; t1=$(now)
  elapsed "$t0" "$t1"
}
time_ranges() {  # $1 config
  local t0 t1
  t0=$(now); curl -sf -K "$1"; t1=$(now)
  elapsed "$t0" "$t1"
}

start_driver serve
make_ranges "$nginx_url/big.bin" "" >"$work/nginx-ranges.cfg"
make_ranges "$base$link" "Cookie: $cookie" >"$work/kelvo-ranges.cfg"
# Check once that both answer the same bytes for the same range.
a=$(curl -s -H "Range: bytes=123456789-123456799" "$nginx_url/big.bin" | od -An -tx1)
b=$(curl -s -H "Cookie: $cookie" -H "Range: bytes=123456789-123456799" "$base$link" | od -An -tx1)
[[ "$a" == "$b" ]] || { echo "the two servers answer different bytes" >&2; exit 1; }

nginx_whole=(); kelvo_whole=(); nginx_ranges=(); kelvo_ranges=()
for _ in $(seq "$runs"); do
  nginx_whole+=("$(time_whole "$nginx_url/big.bin")")
  kelvo_whole+=("$(time_whole "$base$link" "Cookie: $cookie")")
  nginx_ranges+=("$(time_ranges "$work/nginx-ranges.cfg")")
  kelvo_ranges+=("$(time_ranges "$work/kelvo-ranges.cfg")")
done
serve_peak=$(peak_kib "$driver_pid")
stop_driver
nw=$(printf '%s\n' "${nginx_whole[@]}" | best); kw=$(printf '%s\n' "${kelvo_whole[@]}" | best)
nr=$(printf '%s\n' "${nginx_ranges[@]}" | best); kr=$(printf '%s\n' "${kelvo_ranges[@]}" | best)
printf 'whole file:  nginx %.3f s, kelvo %.3f s\n' "$nw" "$kw"
printf '1000 ranges: nginx %.3f s, kelvo %.3f s\n' "$nr" "$kr"
echo "whole-file throughput ratio (kelvo / nginx, aim >= 0.8): $(ratio "$nw" "$kw")"
echo "random-range throughput ratio (kelvo / nginx, aim >= 0.8): $(ratio "$nr" "$kr")"
echo "server peak memory: $serve_peak KiB"

# --- merge job ------------------------------------------------------------------------
echo
echo "== merge job (2 min of 360p video, ~140 MB, and AAC audio over HTTP, stream copy)"
mkdir -p "$work/Downloads"
ua="Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0"
direct_times=(); job_times=()
run_direct() {
  local t0 t1
  rm -f "$work/Downloads/direct.mp4"
  t0=$(now)
  env -i FFMPEG_FORCE_FLUSH=1 /usr/bin/ffmpeg \
    -reconnect 1 -reconnect_delay_max 5 -user_agent "$ua" -threads 3 -i "$nginx_url/video.mp4" \
    -reconnect 1 -reconnect_delay_max 5 -user_agent "$ua" -threads 3 -i "$nginx_url/audio.m4a" \
    -c:v copy -c:a copy -progress pipe:1 -y "$work/Downloads/direct.mp4" >/dev/null 2>&1
  t1=$(now)
  direct_times+=("$(elapsed "$t0" "$t1")")
}
# The job with FFmpeg reading the source, as the command above does: what the
# job's own handling (progress, checks, the final name) adds. By default a job
# fetches its inputs into files first and joins those; that trade is measured
# by prefetch_join_bench.sh, and its time is printed here beside the others.
fetched_times=()
run_job() {
  rm -f "$work/Downloads/123456789012345678_$1.mp4"
  local seconds
  seconds=$(cd "$work" && HOME=$work "$driver" join /usr/bin/ffmpeg "$nginx_url/video.mp4" "$nginx_url/audio.m4a" "$1" |
    awk '$1 == "result" {print $2}')
  [[ -s "$work/Downloads/123456789012345678_$1.mp4" ]] || { echo "the merge job ($1) wrote nothing" >&2; exit 1; }
  if [[ $1 == read ]]; then job_times+=("$seconds"); else fetched_times+=("$seconds"); fi
}
for i in $(seq $((runs > 5 ? runs : 5))); do
  # Each goes first in turn, so neither always pays for the other's writes.
  if ((i % 2)); then run_direct; run_job read; run_job fetch; else run_job fetch; run_job read; run_direct; fi
done
dt=$(printf '%s\n' "${direct_times[@]}" | best); jt=$(printf '%s\n' "${job_times[@]}" | best)
ft=$(printf '%s\n' "${fetched_times[@]}" | best)
printf 'ffmpeg directly %.3f s, merge job %.3f s (inputs fetched first: %.3f s)\n' "$dt" "$jt" "$ft"
echo "merge wall-time ratio (job / ffmpeg, aim <= 1.05): $(ratio "$jt" "$dt")"
