#!/usr/bin/env bash
# A local join on an uninterrupted run: the inputs fetched into files first and
# joined from disk, against FFmpeg reading them from the server itself, in the
# same run, for a progressive pair (MP4 video and M4A audio) and an HLS pair
# (a video and an audio media playlist in MPEG-TS fragments), served by nginx
# on 127.0.0.1 at full speed; then the progressive pair again with nginx
# limiting each connection to 8 MB/s, as video hosts limit each connection
# (nginx lets the first second's worth of a reply go at full speed, so the
# HLS pair's fragments, each well under 8 MB, would not be limited at all);
# then with one connection per input on both sides, and the HLS pair with
# each fragment's reply limited to 1 MB/s, where both go at the network's pace.
# Prints the best of several timings of each and their ratio (fetched first /
# read by FFmpeg; aim: not above 1.0).
# Settings: KELVO_BENCH_RUNS (default 3), KELVO_BENCH_MEDIA_SECONDS (40).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
runs=${KELVO_BENCH_RUNS:-3}
media_seconds=${KELVO_BENCH_MEDIA_SECONDS:-40}
source bench/service_bench_lib.sh

need_tools
build_targets kelvo_media_bench_server
driver=$root/$build/kelvo_media_bench_server
bench_begin prefetch-join

echo "preparing ${media_seconds}s of 640x360 video and its audio, as files and as HLS"
www=$work/www
mkdir -p "$www/hls" "$work/Downloads"
# Noise keeps the video from compressing to nothing.
ffmpeg -hide_banner -loglevel error -f lavfi \
  -i "testsrc=duration=$media_seconds:size=640x360:rate=30,noise=alls=30:allf=t+u" \
  -c:v libx264 -preset ultrafast -crf 20 -pix_fmt yuv420p -g 60 -movflags +faststart "$www/video.mp4"
ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:duration=$media_seconds" -c:a aac \
  -movflags +faststart "$www/audio.m4a"
hls() {
  ffmpeg -hide_banner -loglevel error -i "$www/$1" -c copy -f hls -hls_time 2 -hls_playlist_type vod \
    -hls_segment_filename "$www/hls/$2_%03d.ts" "$www/hls/$2.m3u8"
}
hls video.mp4 v
hls audio.m4a a
printf 'progressive pair %.1f MB, HLS pair %.1f MB in %d fragments\n' \
  "$(calc "($(stat -c %s "$www/video.mp4") + $(stat -c %s "$www/audio.m4a")) / 1e6")" \
  "$(calc "$(du -sb "$www/hls" | cut -f1) / 1e6")" "$(ls "$www/hls" | grep -c '\.ts$')"
start_nginx
base=http://127.0.0.1:$started_port

# join VIDEO AUDIO fetch|read: one job; prints its seconds, and fails when it wrote nothing.
join() {
  local output=$work/Downloads/123456789012345678_$3.mp4 seconds
  rm -f "$output"
  seconds=$(cd "$work" && HOME=$work "$driver" join /usr/bin/ffmpeg "$1" "$2" "$3" | awk '$1 == "result" {print $2}')
  [[ -s "$output" ]] || { echo "the $3 join of $1 wrote nothing" >&2; return 1; }
  echo "$seconds"
}

best() { sort -g | head -1; }
compare() {
  local name=$1 video=$2 audio=$3 fetched=() read=() i f r
  for i in $(seq "$runs"); do
    # Each goes first in turn, so neither always pays for the other's writes.
    if ((i % 2)); then
      fetched+=("$(join "$video" "$audio" fetch)"); read+=("$(join "$video" "$audio" read)")
    else
      read+=("$(join "$video" "$audio" read)"); fetched+=("$(join "$video" "$audio" fetch)")
    fi
  done
  f=$(printf '%s\n' "${fetched[@]}" | best)
  r=$(printf '%s\n' "${read[@]}" | best)
  printf '%s: read by FFmpeg %.3f s, fetched first %.3f s\n' "$name" "$r" "$f"
  echo "$name ratio (fetched first / read by FFmpeg, aim <= 1.0): $(ratio "$f" "$r")"
}

compare "progressive pair" "$base/video.mp4" "$base/audio.m4a"
compare "HLS pair" "$base/hls/v.m3u8" "$base/hls/a.m3u8"

start_nginx "limit_rate 8m;"
base=http://127.0.0.1:$started_port
compare "progressive pair, 8 MB/s per connection" "$base/video.mp4" "$base/audio.m4a"
# The same bandwidth for both, one connection per input: what the join from
# disk costs after a fetch that went at the network's pace.
# A settings file is taken whole, so it names the defaults too.
printf '%s\n' "download_dir: $work/Downloads" 'download_threads: "3"' 'vcodec: copy' 'acodec: copy' \
  'network: online' 'download_connections: "1"' >"$work/config.yaml"
compare "progressive pair, 8 MB/s, one connection each" "$base/video.mp4" "$base/audio.m4a"
rm -f "$work/config.yaml"
start_nginx "limit_rate 1m;"
base=http://127.0.0.1:$started_port
compare "HLS pair, 1 MB/s per connection" "$base/hls/v.m3u8" "$base/hls/a.m3u8"
