#!/usr/bin/env bash
# Parses that hang (a yt-dlp that never answers) fill the waiting pool and its
# queue: the next ones are answered 503 with a readable envelope at once,
# while sign-in and History, on the quick pool, stay fast.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cat >"$work/ytdlp" <<'TOOL'
#!/bin/sh
sleep 60
TOOL
chmod +x "$work/ytdlp"
start_service svc --database "sqlite://$work/service.db" --ytdlp "$work/ytdlp" --ytdlp-releases "" \
  --waiting-threads 2 --queue-limit 2 --parses-per-customer 0 --parse-limit 0
token=$(sign_up svc probe@example.com)

parse() {
  curl -s -m 120 -o "$work/parse-$1.json" -w '%{http_code} %{time_total}\n' -X POST \
    "http://127.0.0.1:$svc_port/api/v1/client/parse/video" -H "authorization: Bearer $token" \
    -F "url=https://example.com/$1" -F lang=en >"$work/parse-$1.status"
}
# Two take the threads and two wait; one at a time so the order is known.
for i in 1 2 3 4; do
  parse "$i" &
  started_pids+=($!)
  sleep 0.3
done
busy=0
for i in 5 6 7 8 9 10; do
  parse "$i"
  read -r status seconds <"$work/parse-$i.status"
  echo "parse $i: $status in $seconds s: $(cat "$work/parse-$i.json")"
  [[ "$status" == 503 ]] && grep -q '"The service is busy; please try again."' "$work/parse-$i.json" && busy=$((busy + 1))
done
signin=$(curl -s -m 60 -o "$work/login.json" -w '%{time_total}' -X POST "http://127.0.0.1:$svc_port/api/v1/client/customer/login" \
  -F name=probe@example.com -F password=pa55word -F lang=en)
history=$(curl -s -m 60 -o "$work/history.json" -w '%{time_total}' -X POST "http://127.0.0.1:$svc_port/api/v1/client/customer/job/page" \
  -H "authorization: Bearer $token" -F pageNo=1 -F pageSize=10 -F lang=en)
echo "while the pool is full: sign-in in $signin s, History in $history s"
((busy == 6)) || fail "$busy of 6 parses past the full queue were answered 503 with the readable envelope"
grep -q '"state":0' "$work/login.json" || fail "sign-in failed: $(cat "$work/login.json")"
grep -q '"state":0' "$work/history.json" || fail "History failed: $(cat "$work/history.json")"
