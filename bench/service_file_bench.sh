#!/usr/bin/env bash
# A finished file handed out by kelvo-service (/files/<name>, written by a real
# merge through the service) against nginx serving the same file, on 127.0.0.1:
# MB/s for one client and for 8 clients at once, with wrk downloading it over
# and over. 1 MB = 10^6 bytes.
# Settings: KELVO_BENCH_SECONDS per wrk run (default 10), KELVO_BENCH_MEDIA_SECONDS (12; about 130 MB).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
seconds=${KELVO_BENCH_SECONDS:-10}
media_seconds=${KELVO_BENCH_MEDIA_SECONDS:-12}
source bench/service_bench_lib.sh

need_tools
build_targets kelvo-service
bench_begin service-file

echo "preparing ${media_seconds}s of noisy 720p video and its audio as DASH"
make_split_dash "$work/www/dash" "$media_seconds" 1280x720 40
start_nginx
nginx_port=$started_port
mkdir -p "$work/data"
start_service "sqlite://$work/data/service.db" "$work/data"
service_port=$started_port
token=$(seed_store "$work/data/service.db" 1)

read -r quality link <<<"$(merge_link "$service_port" "$token" "http://127.0.0.1:$nginx_port/dash/manifest.mpd")"
request_merge "$service_port" "$token" "$link" 100000000000000001 "$quality"
wait_finished "$work/data" 1
file=$(find "$work/data/files" -maxdepth 1 -name '*.mp4' ! -name '.*' | head -1)
name=$(basename "$file")
# The same bytes for nginx, from the same page cache.
ln "$file" "$work/www/$name"
chmod 644 "$work/www/$name"
size=$(stat -c %s "$file")
printf 'merged file: %.1f MB (quality %s)\n' "$(calc "$size / 1e6")" "$quality"
service_url=http://127.0.0.1:$service_port/files/$name
nginx_url=http://127.0.0.1:$nginx_port/$name
for url in "$service_url" "$nginx_url"; do
  got=$(curl -sf -o /dev/null -w '%{size_download}' "$url")
  [[ $got == "$size" ]] || { echo "$url gave $got bytes of $size" >&2; exit 1; }
done

export BENCH_METHOD=GET BENCH_BODY= BENCH_TOKEN=
mbps() { run_wrk "$1" "$2" "$3" "$seconds" | awk '{ print $5 }'; }
for clients in 1 8; do
  threads=$((clients > 1 ? 2 : 1))
  run_wrk "$service_url" "$threads" "$clients" 1 >/dev/null  # warm-up
  s=$(mbps "$service_url" "$threads" "$clients")
  n=$(mbps "$nginx_url" "$threads" "$clients")
  printf '%d client(s): kelvo-service %.0f MB/s, nginx %.0f MB/s, ratio service / nginx (aim >= 0.8): %.3f\n' \
    "$clients" "$s" "$n" "$(calc "$s / $n")"
done
