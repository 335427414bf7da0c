#!/usr/bin/env bash
# Idle memory: the desktop program run headless with its embedded service,
# the same program pointed at an outside service (nothing embedded), and the
# standalone kelvo-service. Each settles for a while before its resident and
# proportional set sizes are read from /proc.
# Settings: KELVO_BENCH_SETTLE seconds (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
settle=${KELVO_BENCH_SETTLE:-5}
source bench/service_bench_lib.sh

build_targets kelvo kelvo-service
bench_begin idle-memory

# Every outside address the program knows points at a closed port on
# 127.0.0.1, so nothing leaves the machine and update checks end at once.
dead=http://127.0.0.1:$(free_port)

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "$1" 2>/dev/null; }
# RSS and PSS of a process in KiB and its thread count, "RSS PSS THREADS"
# (PSS "-" when unreadable). The threads show whether a service runs inside.
memory_of() {
  local rss pss threads
  rss=$(kib "/proc/$1/status" VmRSS)
  pss=$(kib "/proc/$1/smaps_rollup" Pss)
  threads=$(kib "/proc/$1/status" Threads)
  echo "${rss:-0} ${pss:--} ${threads:-?}"
}
mib() { [[ $1 == - ]] && echo "   -   " || printf '%7.1f' "$(calc "$1 / 1024")"; }

# start_program NAME [ENV...]: runs build/kelvo headless until it prints its address; sets $program_pid.
start_program() {
  local name=$1 home=$work/$1
  shift
  mkdir -p "$home"
  env -i PATH="$PATH" LANG=C.UTF-8 HOME="$home" TMPDIR="$home" XDG_RUNTIME_DIR="$home" \
    KELVO_HEADLESS=1 KELVO_PORT=0 KELVO_UPDATE_BASE="$dead" KELVO_YTDLP_RELEASES="$dead/releases" "$@" \
    "$root/$build/kelvo" >"$work/$name.log" 2>&1 &
  program_pid=$!
  bench_pids+=("$program_pid")
  for _ in $(seq 300); do
    grep -q '^http://127.0.0.1:' "$work/$name.log" && return 0
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "kelvo ($name) did not print its address:" >&2
  cat "$work/$name.log" >&2
  exit 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

start_program embedded
sleep "$settle"
read -r embedded_rss embedded_pss embedded_threads <<<"$(memory_of "$program_pid")"
stop "$program_pid"

start_program outside KELVO_API_BASE="$dead" KELVO_NOTIFY_HOSTS="$dead" KELVO_IMAGE_PROXY_BASE="$dead" \
  KELVO_MEDIA_HOST="$dead" KELVO_SUBTITLE_BASE="$dead"
sleep "$settle"
read -r outside_rss outside_pss outside_threads <<<"$(memory_of "$program_pid")"
stop "$program_pid"

mkdir -p "$work/standalone"
start_service "sqlite://$work/standalone/service.db" "$work/standalone"
service_pid=${bench_pids[-1]}
sleep "$settle"
read -r service_rss service_pss service_threads <<<"$(memory_of "$service_pid")"

echo "idle memory after ${settle}s (MiB):            RSS      PSS  threads"
printf '  kelvo headless, embedded service     %s  %s  %s\n' "$(mib "$embedded_rss")" "$(mib "$embedded_pss")" "$embedded_threads"
printf '  kelvo headless, no service           %s  %s  %s\n' "$(mib "$outside_rss")" "$(mib "$outside_pss")" "$outside_threads"
share_pss=-
[[ $embedded_pss != - && $outside_pss != - ]] && share_pss=$((embedded_pss - outside_pss))
printf '  the embedded service'"'"'s share          %s  %s\n' "$(mib $((embedded_rss - outside_rss)))" "$(mib "$share_pss")"
printf '  kelvo-service standalone (SQLite)    %s  %s  %s\n' "$(mib "$service_rss")" "$(mib "$service_pss")" "$service_threads"
