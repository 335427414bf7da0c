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
cmake --build "$build" --target kelvo_media_bench_server >/dev/null
driver=$root/$build/kelvo_media_bench_server

missing=()
command -v aria2c >/dev/null || missing+=(aria2)
command -v nginx >/dev/null || missing+=(nginx-light)
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/kelvo-segmented-bench-XXXXXX)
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
ratio() { printf '%.2f' "$(calc "$1 / $2")"; }

echo "preparing a ${mb} MiB file in $work; each connection limited to $rate/s"
mkdir -p "$work/www" "$work/out"
head -c $((mb * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
size=$(stat -c %s "$work/www/big.bin")
want=$(sha256sum <"$work/www/big.bin" | cut -d' ' -f1)

port=$((20000 + RANDOM % 20000))
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  limit_rate $rate;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
url=http://127.0.0.1:$port/big.bin
for _ in $(seq 50); do curl -s -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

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
pids+=("$DRIVER_PID")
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
