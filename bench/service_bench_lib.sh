# Shared pieces of the service benchmarks; sourced, not run (its name does not
# end in _bench.sh, so bench/run.sh leaves it alone). Everything listens on
# 127.0.0.1 inside one temporary folder, $work, and stops with the script.
#
# The sourcing script sets $root (source tree) and $build, then calls
# bench_begin NAME, which makes $work and the cleanup trap.

bench_pids=()
bench_postgres_state=

bench_begin() {
  work=$(mktemp -d "/tmp/kelvo-$1-XXXXXX")
  # nginx's workers run as another user when we are root; they read from here.
  chmod 755 "$work"
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$bench_postgres_state" ]]; then
    KELVO_TEST_POSTGRES_STATE=$bench_postgres_state "$root/scripts/test-postgres.sh" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}

calc() { awk "BEGIN { print $1 }"; }
# ratio A B: A / B to three places, or "n/a" when B is zero or missing.
ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.3f\n", a / b }'; }

# Builds what a benchmark runs, unless KELVO_BENCH_PREBUILT=1 (another build is
# using the folder, or the binaries were copied from elsewhere).
build_targets() {
  [[ ${KELVO_BENCH_PREBUILT:-} == 1 ]] && return 0
  cmake --build "$build" --target "$@" >/dev/null
}

# A port nobody on 127.0.0.1 answers on.
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Waits until something answers on 127.0.0.1:$1 (up to 30 s).
wait_for_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing came up on 127.0.0.1:$1" >&2
  return 1
}

# need_tools [COMMAND:PACKAGE...]: wrk and nginx, and any others named, installed when missing.
need_tools() {
  local missing=() wanted
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || missing+=(nginx-light)
  for wanted in "$@"; do
    command -v "${wanted%%:*}" >/dev/null || missing+=("${wanted#*:}")
  done
  if ((${#missing[@]})); then
    echo "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null
  fi
}

# The starters below set $started_port (or $postgres_url) instead of printing,
# since a server started inside $(...) would not be known to the cleanup.

# nginx serving $work/www on a fresh port. A POST to a file is answered
# with the file too (nginx's static handler refuses POST with 405 otherwise), so
# both servers get the same requests. start_nginx [DIRECTIVES]: more of the http
# block, e.g. "limit_rate 8m;".
start_nginx() {
  local port conf
  port=$(free_port)
  mkdir -p "$work/www" "$work/nginx"
  conf=$work/nginx/nginx.conf
  cat >"$conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  types { application/json json; video/mp4 mp4; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  ${1:-}
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    error_page 405 =200 \$uri;
  }
}
EOF
  nginx -p "$work/nginx" -c "$conf" >/dev/null 2>&1 &
  bench_pids+=($!)
  wait_for_port "$port"
  started_port=$port
}

# kelvo-service on a fresh port: start_service DATABASE DATA_DIR [LOG [BINARY]]
# (BINARY: another build's kelvo-service, say, for a before and after).
start_service() {
  local port log=${3:-$work/service-$RANDOM.log} binary=${4:-$root/$build/src/service/kelvo-service}
  port=$(free_port)
  # The per-minute and at-once limits of one customer would stop a load test
  # (every request is the one benchmark account's), and the media the
  # benchmarks serve sits on 127.0.0.1, which a public service refuses.
  "$binary" --listen "127.0.0.1:$port" --database "$1" --data-dir "$2" \
    --parse-limit 0 --merge-limit 0 --merges-per-customer 0 --parses-per-customer 0 \
    --allow-loopback-destinations >"$log" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 300); do
    grep -q "listening on" "$log" 2>/dev/null && { started_port=$port; return 0; }
    kill -0 "${bench_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "kelvo-service did not start:" >&2
  cat "$log" >&2
  return 1
}

# A throwaway PostgreSQL cluster, its URL in $postgres_url.
start_postgres() {
  bench_postgres_state=$work/postgres
  mkdir -p "$bench_postgres_state"
  postgres_url=$(KELVO_TEST_POSTGRES_STATE=$bench_postgres_state "$root/scripts/test-postgres.sh" start 2>"$work/postgres.log")
}

# The SQL that gives one account a known token and COUNT history records, as
# one transaction; the same text runs on SQLite and PostgreSQL. The service
# must have made its tables first.
seed_sql() {
  local token_hash=$1 count=$2 name=${3:-bench@example.test}
  cat <<EOF
BEGIN;
INSERT INTO customers (name, nickname, created_at) VALUES ('$name', 'Bench', 1800000000);
INSERT INTO tokens (hash, customer_id, expires_at)
  SELECT '$token_hash', id, 4102444800 FROM customers WHERE name = '$name';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO jobs (customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at)
  SELECT c.id, '' || (100000000000000000 + i), 'https://video.example.test/watch?v=clip' || i,
         'Clip number ' || i || ' of the benchmark store', 'https://img.example.test/covers/' || i || '.jpg',
         'VIDEO_DOWNLOAD', 2,
         '{"title":"Clip number ' || i || '","cover":"https://img.example.test/covers/' || i ||
           '.jpg","duration":93,"subtitles":{},"video":{"720p":"https://video.example.test/media/' || i ||
           '-720.mp4","360p":"https://video.example.test/media/' || i || '-360.mp4"},"play_url":""}',
         1800000000 + i, 1800000000 + i
  FROM n, customers c WHERE c.name = '$name';
COMMIT;
EOF
}

# seed_store DATABASE COUNT [NAME]: a new account (bench@example.test unless
# named) with COUNT records; prints its token.
seed_store() {
  local token hash
  token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  hash=$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
  case "$1" in
    # PostgreSQL plans from table statistics, and the load leaves a dead row
    # version of the account's total per record; its autovacuum sees to both
    # about a minute after a bulk load, and VACUUM ANALYZE stands for that wait.
    postgresql://*)
      seed_sql "$hash" "$2" "${3:-}" | psql -X -q -v ON_ERROR_STOP=1 "$1" >/dev/null
      psql -X -q -c "VACUUM ANALYZE" "$1" >/dev/null
      ;;
    *) seed_sql "$hash" "$2" "${3:-}" | sqlite3 "${1#sqlite://}" >/dev/null ;;
  esac
  echo "$token"
}

# run_wrk URL THREADS CONNECTIONS SECONDS: prints "RPS P99_MS ERRORS REQUESTS MB/S".
# BENCH_METHOD, BENCH_BODY and BENCH_TOKEN shape the request (bench/wrk_request.lua).
run_wrk() {
  # A long timeout: a slow answer is measured as latency rather than dropped as an error.
  wrk -t"$2" -c"$3" -d"$4"s --timeout 10s -s "$root/bench/wrk_request.lua" "$1" | awk '$1 == "result" { print $2, $3, $4, $5, $6 }'
}

# make_split_dash DIR SECONDS SIZE NOISE: one video height and one audio track
# as on-demand DASH in DIR/manifest.mpd (each stream a plain file named by its
# BaseURL, the form yt-dlp reads as separate files to join). NOISE (0-100)
# keeps the video from compressing to nothing, so the size is under control.
make_split_dash() {
  local dir=$1 seconds=$2 size=$3 noise=$4
  mkdir -p "$dir"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$size:rate=25:duration=$seconds,noise=alls=$noise:allf=t+u" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
    -map 0:v -map 1:a -c:v libx264 -preset ultrafast -crf 20 -pix_fmt yuv420p -c:a aac -shortest \
    -adaptation_sets "id=0,streams=v id=1,streams=a" -single_file 1 -f dash "$dir/ffmpeg.mpd"
  sed -e '/<SegmentList/,/<\/SegmentList>/d' -e 's/isoff-live/isoff-on-demand/g' "$dir/ffmpeg.mpd" >"$dir/manifest.mpd"
  rm -f "$dir/ffmpeg.mpd"
}

# merge_link PORT TOKEN LINK: parses LINK through the service and prints
# "QUALITY MERGE_LINK" for the first quality row that is a merge link.
merge_link() {
  local answer
  answer=$(curl -sf -H "Authorization: Bearer $2" --data-urlencode "url=$3" \
    --data "jobId=100000000000000001&lang=en&app=1024" "http://127.0.0.1:$1/api/v1/client/parse/video")
  jq -r '.message.video | to_entries[] | select(.value | type == "string" and contains("/video_merge?")) |
         "\(.key) \(.value)"' <<<"$answer" | head -1 | grep . || { echo "no merge link in: $answer" >&2; return 1; }
}

# request_merge PORT TOKEN MERGE_LINK JOB_ID QUALITY: asks for the merge at
# 127.0.0.1:PORT, whatever origin the link names; fails unless it is taken.
request_merge() {
  local path answer
  path=/video_merge?${3#*/video_merge?}
  answer=$(curl -sf -H "Authorization: Bearer $2" "http://127.0.0.1:$1$path&mode=WEBSOCKET&jobId=$4&quality=$5")
  [[ $answer == SUCCESS ]] || { echo "merge refused: $answer" >&2; return 1; }
}

# Finished files in a service's data folder (written under a hidden name, renamed when whole).
finished_count() { find "$1/files" -maxdepth 1 -name '*.mp4' ! -name '.*' 2>/dev/null | wc -l; }

# wait_finished DATA_DIR COUNT [SECONDS]: until COUNT files are finished.
wait_finished() {
  local limit=$((${3:-600} * 10))
  for _ in $(seq "$limit"); do
    (($(finished_count "$1") >= $2)) && return 0
    sleep 0.1
  done
  echo "only $(finished_count "$1") of $2 merges finished" >&2
  return 1
}
