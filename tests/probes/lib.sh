# What the probes share: a kelvo-service started in the background with its
# output in a file, accounts signed up with the codes it prints, requests the
# way the page sends them, and clean-up of everything started here.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
service_binary=${KELVO_SERVICE_BINARY:-$root/build/src/service/kelvo-service}
work=$(mktemp -d /tmp/kelvo-probe.XXXXXX)
started_pids=()

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT

fail() { echo "probe: $*" >&2; exit 1; }

# start_service NAME ARGS...: sets NAME_port and NAME_pid; output in $work/NAME.log.
# KELVO_PROBE_FILES, when set, is the descriptor limit the service runs under.
start_service() {
  local name=$1; shift
  local log=$work/$name.log
  (
    [[ -n "${KELVO_PROBE_FILES:-}" ]] && ulimit -n "$KELVO_PROBE_FILES"
    exec "$service_binary" --listen 127.0.0.1:0 "$@"
  ) >"$log" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  local port=
  for _ in $(seq 1 600); do
    port=$(grep -oE 'listening on http://127\.0\.0\.1:[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    [[ -n "$port" ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "$name did not start"; }
    sleep 0.1
  done
  [[ -n "$port" ]] || fail "$name did not say where it listens"
  printf -v "${name}_port" '%s' "$port"
  printf -v "${name}_pid" '%s' "$pid"
}

# post NAME PATH [TOKEN] [FIELD=VALUE...]: the JSON answer on stdout.
post() {
  local name=$1 path=$2 token=${3:-}; shift 3 || shift $#
  local port_var=${name}_port
  local args=(-s -m 120 -X POST "http://127.0.0.1:${!port_var}/api/v1$path" -F lang=en -F app=1024)
  [[ -n "$token" ]] && args+=(-H "authorization: Bearer $token")
  local field
  for field in "$@"; do args+=(-F "$field"); done
  curl "${args[@]}"
}

# sign_up NAME EMAIL: the new account's token on stdout.
sign_up() {
  local name=$1 email=$2
  post "$name" /client/customer/send/mail/code "" "email=$email" >/dev/null
  local code=
  for _ in $(seq 1 100); do
    code=$(grep -oE "Verification code for $email: [0-9]{6}" "$work/$name.log" | tail -n 1 | grep -oE '[0-9]{6}$' || true)
    [[ -n "$code" ]] && break
    sleep 0.1
  done
  [[ -n "$code" ]] || fail "no code printed for $email"
  post "$name" /client/customer/signup "" "email=$email" "code=$code" "password=pa55word" "terms=true" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["message"]["token"])'
}

# open_descriptors PID
open_descriptors() { ls "/proc/$1/fd" | wc -l; }

# serve_media NAME SCRIPT ARGS...: runs one of this folder's Python media
# servers, which prints its port first; sets NAME_origin ("http://127.0.0.1:PORT").
serve_media() {
  local name=$1 script=$2; shift 2
  python3 "$root/tests/probes/$script" "$@" >"$work/$name.port" &
  started_pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$work/$name.port" ]] && break; sleep 0.1; done
  [[ -s "$work/$name.port" ]] || fail "$script did not start"
  printf -v "${name}_origin" 'http://127.0.0.1:%s' "$(head -n 1 "$work/$name.port")"
}

# fake_ytdlp FORMATS: a yt-dlp in $work that answers every link with one
# record of these formats (a JSON array), as a site with split streams gives.
fake_ytdlp() {
  printf '#!/bin/sh\ncat <<'"'"'EOF'"'"'\n{"title":"probe","formats":%s}\nEOF\n' "$1" >"$work/ytdlp"
  chmod +x "$work/ytdlp"
}
