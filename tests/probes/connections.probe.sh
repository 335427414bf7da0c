#!/usr/bin/env bash
# 2,000 notification connections without a sign-in, from eight addresses, at a
# service allowed 1,024 descriptors: those past its connection bound are
# closed at once, the rest are told goodbye after the grace period; the
# service never runs out of descriptors, and a signed-in page on another
# address is served all along. The descriptors leave room for 768
# connections; the bound per address (64 here, 256 by default against 4,096
# in all) keeps eight addresses from taking every one of them.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

KELVO_PROBE_FILES=1024 start_service svc --database "sqlite://$work/service.db" --notify-grace-seconds 5 \
  --max-connections-per-address 64
token=$(sign_up svc probe@example.com)
baseline=$(open_descriptors "$svc_pid")

node "$root/tests/probes/flood.mjs" "$svc_port" 2000 127.0.0.10 127.0.0.11 127.0.0.12 127.0.0.13 \
  127.0.0.14 127.0.0.15 127.0.0.16 127.0.0.17 >"$work/flood.json" &
flood=$!
started_pids+=("$flood")

# While the flood is on: the page's History from its own address, and the
# service's descriptors.
most=0
served=0
for _ in $(seq 1 20); do
  sleep 0.5
  count=$(open_descriptors "$svc_pid")
  ((count > most)) && most=$count
  answer=$(curl -s -m 60 --interface 127.0.0.2 -X POST "http://127.0.0.1:$svc_port/api/v1/client/customer/job/page" \
    -H "authorization: Bearer $token" -F pageNo=1 -F pageSize=10 -F lang=en || true)
  if [[ "$answer" == *'"state":0'* ]]; then served=$((served + 1)); else echo "History during the flood: ${answer:-no answer}"; fi
done
wait "$flood"
seen=$(cat "$work/flood.json")
after=$(open_descriptors "$svc_pid")
echo "flood: $seen"
echo "descriptors: $baseline before, at most $most during, $after after (limit 1024)"
echo "History answered $served of 20 times during the flood"

python3 - "$seen" <<'PY'
import json, sys
seen = json.loads(sys.argv[1])
assert seen["ended"] == 2000, f"connections still open: {seen}"
assert seen["upgraded"] > 0 and seen["refusedUnanswered"] > 0, seen
assert seen["toldGoodbye"] == seen["upgraded"], f"upgraded connections not told goodbye: {seen}"
PY
((most < 1024)) || fail "the service reached its descriptor limit ($most)"
((served == 20)) || fail "History was not answered during the flood ($served of 20)"
((after < baseline + 32)) || fail "descriptors were not given back ($after after, $baseline before)"
grep -q "Too many open files" "$work/svc.log" && fail "the service ran out of descriptors"
kill -0 "$svc_pid" || fail "the service ended"
