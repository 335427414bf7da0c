#!/usr/bin/env bash
# The service's two most frequent reads under load, against nginx handing out
# the same answer bytes as a static file (the ceiling), all on 127.0.0.1:
#   job/page, 20 records of an account holding 100,000 (the History screen's
#   request: status 2, VIDEO_DOWNLOAD), and get/info;
#   1. one kelvo-service on SQLite, wrk with 64 connections;
#   2. two kelvo-service instances on one PostgreSQL, one wrk of 32 connections
#      at each at the same time, against the same two wrk processes aimed at the
#      single SQLite instance and at nginx.
# Settings: KELVO_BENCH_SECONDS per wrk run (default 10), KELVO_BENCH_JOBS (100000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
seconds=${KELVO_BENCH_SECONDS:-10}
jobs=${KELVO_BENCH_JOBS:-100000}
source bench/service_bench_lib.sh

need_tools
build_targets kelvo-service
bench_begin service-requests

page_path=/api/v1/client/customer/job/page
page_body="status=2&serviceCode=VIDEO_DOWNLOAD&pageNo=1&pageSize=20&lang=en&app=1024"
info_path="/api/v1/client/customer/get/info?app=1024&lang=en"

echo "seeding $jobs history records into SQLite"
mkdir -p "$work/sqlite"
start_service "sqlite://$work/sqlite/service.db" "$work/sqlite"
sqlite_port=$started_port
sqlite_token=$(seed_store "$work/sqlite/service.db" "$jobs")
token=$sqlite_token  # the account whose requests are measured; each store has its own

# Asks one operation of a service and keeps the answer; stops the run unless it succeeded.
answer() {  # PORT page|info OUT
  if [[ $2 == page ]]; then
    curl -sf -H "Authorization: Bearer $token" --data "$page_body" "http://127.0.0.1:$1$page_path" >"$3"
  else
    curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$1$info_path" >"$3"
  fi
  if ! grep -q '"state":0' "$3"; then
    echo "the service refused the $2 request: $(head -c 300 "$3")" >&2
    exit 1
  fi
}
mkdir -p "$work/www"
answer "$sqlite_port" page "$work/www/page.json"
answer "$sqlite_port" info "$work/www/info.json"
grep -q "\"count\":$jobs" "$work/www/page.json" || { echo "the page does not count $jobs records" >&2; exit 1; }
start_nginx
nginx_port=$started_port
printf 'answers: job/page %d bytes, get/info %d bytes (nginx serves the same bytes)\n' \
  "$(stat -c %s "$work/www/page.json")" "$(stat -c %s "$work/www/info.json")"

# target PORT OP [service|nginx]: the URL and request settings of one operation.
url_of() {
  if [[ $3 == nginx ]]; then
    [[ $2 == page ]] && echo "http://127.0.0.1:$1/page.json" || echo "http://127.0.0.1:$1/info.json?app=1024&lang=en"
  else
    [[ $2 == page ]] && echo "http://127.0.0.1:$1$page_path" || echo "http://127.0.0.1:$1$info_path"
  fi
}
load() {  # OP: exports the request shape for wrk_request.lua
  export BENCH_TOKEN=$token
  if [[ $1 == page ]]; then export BENCH_METHOD=POST BENCH_BODY=$page_body; else export BENCH_METHOD=GET BENCH_BODY=; fi
}

# One wrk, 2 threads, 64 connections: "RPS P99 ERRORS REQUESTS".
single() {  # PORT OP KIND
  load "$2"
  run_wrk "$(url_of "$1" "$2" "$3")" 2 64 1 >/dev/null  # warm-up
  run_wrk "$(url_of "$1" "$2" "$3")" 2 64 "$seconds"
}
# Two wrk at once, 1 thread and 32 connections each, one per port: summed
# requests per second, the worse p99, summed errors and requests.
pair() {  # PORT_A PORT_B OP KIND
  load "$3"
  run_wrk "$(url_of "$1" "$3" "$4")" 1 32 1 >/dev/null &
  run_wrk "$(url_of "$2" "$3" "$4")" 1 32 1 >/dev/null
  wait
  run_wrk "$(url_of "$1" "$3" "$4")" 1 32 "$seconds" >"$work/pair-a" &
  run_wrk "$(url_of "$2" "$3" "$4")" 1 32 "$seconds" >"$work/pair-b"
  wait
  cat "$work/pair-a" "$work/pair-b" |
    awk '{ rps += $1; if ($2 > p99) p99 = $2; errors += $3; n += $4 } END { printf "%.1f %.3f %d %d\n", rps, p99, errors, n }'
}
report() {  # LABEL "RPS P99 ERRORS REQUESTS"
  local rps p99 errors n
  read -r rps p99 errors n _ <<<"${2:-0 0 0 0}"
  printf '  %-34s %9.0f req/s  p99 %7.2f ms  (%d requests, %d errors)\n' "$1" "$rps" "$p99" "$n" "$errors"
}
rps() { echo "${1%% *}"; }  # empty when wrk printed nothing

declare -A label=([page]="job/page (20 of $jobs)" [info]="get/info")
declare -A aim=([page]=0.5 [info]=0.8)

echo "== one instance on SQLite, 64 connections, ${seconds}s each"
for op in page info; do
  s=$(single "$sqlite_port" "$op" service)
  n=$(single "$nginx_port" "$op" nginx)
  echo "${label[$op]}:"
  report "kelvo-service (SQLite)" "$s"
  report "nginx, same bytes" "$n"
  printf '  ratio service / nginx (aim >= %s): %s\n' "${aim[$op]}" "$(ratio "$(rps "$s")" "$(rps "$n")")"
done

echo "== two instances on one PostgreSQL, 2 x 32 connections, ${seconds}s each"
start_postgres
postgres=$postgres_url
mkdir -p "$work/pg-a" "$work/pg-b"
start_service "$postgres" "$work/pg-a"
pg_a=$started_port
echo "seeding $jobs history records into PostgreSQL, and an account of 3 beside them"
postgres_token=$(seed_store "$postgres" "$jobs")
light_token=$(seed_store "$postgres" 3 light@example.test)
token=$postgres_token
start_service "$postgres" "$work/pg-b"
pg_b=$started_port
answer "$pg_a" page "$work/pg-page-a.json"
answer "$pg_b" info "$work/pg-info-b.json"
cmp -s "$work/pg-page-a.json" "$work/www/page.json" || echo "  (note: the PostgreSQL page differs from the SQLite one in its bytes)"
for op in page info; do
  token=$postgres_token
  p=$(pair "$pg_a" "$pg_b" "$op" service)
  [[ $op == page ]] && postgres_page=$p
  token=$sqlite_token
  s=$(pair "$sqlite_port" "$sqlite_port" "$op" service)
  n=$(pair "$nginx_port" "$nginx_port" "$op" nginx)
  echo "${label[$op]}:"
  report "2 x kelvo-service (PostgreSQL)" "$p"
  report "1 x kelvo-service (SQLite)" "$s"
  report "nginx, same bytes" "$n"
  printf '  ratio PostgreSQL pair / SQLite single (aim >= 0.7 on shared cores): %s\n' "$(ratio "$(rps "$p")" "$(rps "$s")")"
  printf '  ratio PostgreSQL pair / nginx: %s\n' "$(ratio "$(rps "$p")" "$(rps "$n")")"
done

# A short history beside a long one: the page must come from the account's own
# records, not from a walk over everyone's (what a plan made for the long one does).
token=$light_token
p=$(pair "$pg_a" "$pg_b" page service)
echo "job/page of an account with 3 records, beside the $jobs:"
report "2 x kelvo-service (PostgreSQL)" "$p"
printf '  ratio to the long history'"'"'s page (aim >= 1): %s\n' "$(ratio "$(rps "$p")" "$(rps "$postgres_page")")"
