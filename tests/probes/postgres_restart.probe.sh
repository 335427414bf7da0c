#!/usr/bin/env bash
# Two instances on one PostgreSQL database; a merge runs on the first while
# the page listens on the second, and PostgreSQL restarts in the middle. Both
# instances listen again, the page gets exactly one final frame, and the job's
# row and History record are there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

export KELVO_TEST_POSTGRES_STATE=$work/postgres
mkdir -p "$KELVO_TEST_POSTGRES_STATE"
pg() { "$root/scripts/test-postgres.sh" "$@"; }
url=$(pg start)
trap 'pg stop >/dev/null 2>&1 || true; cleanup' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=3:size=160x120:rate=25 \
  -f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest \
  -movflags +faststart "$work/clip.mp4"
serve_media trickle trickle.py "$work/clip.mp4"
source_url="$trickle_origin/clip.mp4"
fake_ytdlp '[{"format_id":"v","url":"'"$source_url"'?v","vcodec":"avc1","acodec":"none","ext":"mp4","video_ext":"mp4","height":120},{"format_id":"a","url":"'"$source_url"'?a","vcodec":"none","acodec":"mp4a","ext":"m4a","audio_ext":"m4a"}]'
common=(--database "$url" --files-dir "$work/files" --ytdlp "$work/ytdlp" --ytdlp-releases "" --allow-loopback-destinations)
start_service a "${common[@]}" --data-dir "$work/a"
start_service b "${common[@]}" --data-dir "$work/b" --merge-workers 1
token=$(sign_up a probe@example.com)
node "$root/tests/probes/frames.mjs" "http://127.0.0.1:$b_port" "$token" >"$work/frames.txt" &
started_pids+=($!)
for _ in $(seq 1 100); do grep -q connected "$work/frames.txt" && break; sleep 0.1; done

link=$(post a /client/parse/video "$token" "url=https://example.com/clip" "jobId=987654321" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["message"]["video"]["120p"])')
answer=$(curl -s -m 60 -H "authorization: Bearer $token" \
  "http://127.0.0.1:$a_port/video_merge?params=${link#*params=}&mode=WEBSOCKET&jobId=987654321&quality=120p")
[[ "$answer" == SUCCESS ]] || fail "the merge was not taken: $answer"
for _ in $(seq 1 300); do grep -q PREPARE_DOWNLOAD_PROGRESS "$work/frames.txt" && break; sleep 0.1; done
pg restart
for _ in $(seq 1 1800); do grep -qE 'PREPARE_DOWNLOAD_(SUCCESS|ERROR)' "$work/frames.txt" && break; sleep 0.1; done
sleep 5  # anything that would follow the end
grep -E 'PREPARE_DOWNLOAD_(SUCCESS|ERROR)' "$work/frames.txt" || true
finals=$(grep -cE 'PREPARE_DOWNLOAD_(SUCCESS|ERROR)' "$work/frames.txt" || true)
((finals == 1)) || fail "$finals final frames reached the page"
grep -q PREPARE_DOWNLOAD_SUCCESS "$work/frames.txt" || fail "the merge did not succeed"
for name in a b; do
  grep -q "listening on the database again" "$work/$name.log" || fail "$name did not listen again"
done
state=$(psql -X -qtA "$url" -c "SELECT state FROM merge_jobs WHERE job_id = '987654321'")
[[ "$state" == succeeded ]] || fail "the merge's row is '$state'"
records=$(post b /client/customer/job/page "$token" pageNo=1 pageSize=10 |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["message"]["count"])')
((records == 1)) || fail "$records History records"
