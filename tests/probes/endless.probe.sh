#!/usr/bin/env bash
# A merge of a live HLS stream that never ends is stopped at the service's time
# cap, and the page hears of it in one error frame.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

mkdir -p "$work/live"
# Three minutes of one-second segments: more than the cap lets it read.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=180:size=160x120:rate=25 \
  -f lavfi -i sine=frequency=440:duration=180 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest \
  -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename "$work/live/s%03d.ts" "$work/live/all.m3u8"
serve_media live live_hls.py "$work/live"
live="$live_origin/live.m3u8"

# The exact record a site with split live streams gives.
fake_ytdlp '[{"format_id":"v","url":"'"$live"'?v","protocol":"m3u8_native","vcodec":"avc1","acodec":"none","ext":"mp4","video_ext":"mp4","height":120},{"format_id":"a","url":"'"$live"'?a","protocol":"m3u8_native","vcodec":"none","acodec":"mp4a","ext":"m4a","audio_ext":"m4a"}]'
start_service svc --database "sqlite://$work/service.db" --data-dir "$work/data" --ytdlp "$work/ytdlp" \
  --ytdlp-releases "" --allow-loopback-destinations --merge-time-limit-minutes 0.1
token=$(sign_up svc probe@example.com)
node "$root/tests/probes/frames.mjs" "http://127.0.0.1:$svc_port" "$token" >"$work/frames.txt" &
started_pids+=($!)
for _ in $(seq 1 100); do grep -q connected "$work/frames.txt" && break; sleep 0.1; done

link=$(post svc /client/parse/video "$token" "url=https://example.com/live" "jobId=123456789" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["message"]["video"]["120p"])')
params=${link#*params=}
answer=$(curl -s -m 60 -H "authorization: Bearer $token" \
  "http://127.0.0.1:$svc_port/video_merge?params=$params&mode=WEBSOCKET&jobId=123456789&quality=120p")
[[ "$answer" == SUCCESS ]] || fail "the merge was not taken: $answer"
started=$SECONDS
for _ in $(seq 1 1800); do grep -q PREPARE_DOWNLOAD_ERROR "$work/frames.txt" && break; sleep 0.1; done
echo "ended after $((SECONDS - started)) s"
sleep 3  # anything that would follow the end
finals=$(grep -cE 'PREPARE_DOWNLOAD_(ERROR|SUCCESS)' "$work/frames.txt" || true)
grep -E 'PREPARE_DOWNLOAD_ERROR' "$work/frames.txt" || true
((finals == 1)) || fail "$finals final frames"
grep -q 'took longer to prepare than the service allows (6 seconds)' "$work/frames.txt" || fail "the error does not name the time cap"
