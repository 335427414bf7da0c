#!/usr/bin/env bash
# Direct download over several connections from a server that limits each
# connection to a fixed rate (nginx's limit_rate, as video hosts throttle),
# printed as ratios against aria2c with as many connections and curl with one:
#   kelvo (KELVO_BENCH_CONNECTIONS, default 4) / aria2c -xN -sN, aim >= 1.0
#   kelvo / curl, aim about N.
# KELVO_BENCH_MB sets the file's size (default 1024), KELVO_BENCH_RATE the
# per-connection limit in nginx's form (default 8m, 8 MiB/s).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
mb=${KELVO_BENCH_MB:-1024}
rate=${KELVO_BENCH_RATE:-8m}
connections=${KELVO_BENCH_CONNECTIONS:-4}
source bench/service_bench_lib.sh
build_targets kelvo_media_bench_server
driver=$root/$build/kelvo_media_bench_server
need_tools aria2c:aria2
bench_begin segmented-download

now() { date +%s.%N; }
elapsed() { calc "$2 - $1"; }

echo "preparing a ${mb} MiB file in $work; each connection limited to $rate/s"
mkdir -p "$work/www" "$work/out"
head -c $((mb * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
size=$(stat -c %s "$work/www/big.bin")
want=$(sha256sum <"$work/www/big.bin" | cut -d' ' -f1)

start_nginx "limit_rate $rate;"
port=$started_port
url=http://127.0.0.1:$port/big.bin

check() {  # $1 file, $2 tool
  [[ "$(sha256sum <"$1" | cut -d' ' -f1)" == "$want" ]] || { echo "$2 fetched other bytes" >&2; exit 1; }
  rm -f "$1"
}

t0=$(now)
curl -sf -o "$work/out/curl.bin" "$url"
curl_s=$(elapsed "$t0" "$(now)")
check "$work/out/curl.bin" curl

t0=$(now)
aria2c -q -x"$connections" -s"$connections" --file-allocation=none --allow-overwrite=true \
  --auto-file-renaming=false -d "$work/out" -o aria2.bin "$url"
aria2_s=$(elapsed "$t0" "$(now)")
check "$work/out/aria2.bin" aria2c

coproc DRIVER { HOME=$work exec "$driver" download "$url" "$work/out/kelvo.bin" "$connections" 2>/dev/null; }
bench_pids+=("$DRIVER_PID")
read -r _address <&"${DRIVER[0]}"
echo go >&"${DRIVER[1]}"
while read -r tag seconds _events <&"${DRIVER[0]}"; do [[ "$tag" == result ]] && break; done
kelvo_s=$seconds
check "$work/out/kelvo.bin" kelvo

mbps() { printf '%.1f' "$(calc "$size / $1 / 1000000")"; }
echo "curl, 1 connection:     $(printf '%.1f' "$curl_s") s ($(mbps "$curl_s") MB/s)"
echo "aria2c, $connections connections: $(printf '%.1f' "$aria2_s") s ($(mbps "$aria2_s") MB/s)"
echo "kelvo, $connections connections:  $(printf '%.1f' "$kelvo_s") s ($(mbps "$kelvo_s") MB/s)"
echo "segmented download throughput ratio (kelvo / aria2c, aim >= 1.0): $(ratio "$aria2_s" "$kelvo_s")"
echo "segmented download throughput ratio (kelvo / curl, aim about $connections): $(ratio "$curl_s" "$kelvo_s")"
