#!/usr/bin/env bash
# The window's memory: the program in its window under Xvfb showing the sign-in
# screen of a fresh home, with every process it runs (WebKit's web and network
# processes) summed by proportional set size, read from /proc once the page has
# settled. Runs once as built, then with WebKit's environment switches that turn
# off the DMA-BUF renderer and accelerated compositing, so their weight shows.
# Settings: KELVO_BENCH_SETTLE seconds (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1200x24" bash "$0" "$@"
fi
root=$PWD
build=${KELVO_BUILD_DIR:-build}
settle=${KELVO_BENCH_SETTLE:-10}
source bench/service_bench_lib.sh

build_targets kelvo
bench_begin window-memory
dead=http://127.0.0.1:$(free_port)

# The process and every process below it, one pid a line.
tree_of() {
  echo "$1"
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree_of "$child"; done
}
pss_of() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
name_of() { basename "$(readlink "/proc/$1/exe" 2>/dev/null || echo "?")"; }

# measure LABEL [ENV...]: starts the window, waits for WebKit's web process,
# lets the page settle and prints the PSS of each process and their sum in MiB.
measure() {
  local label=$1 home=$work/$1
  shift
  mkdir -p "$home/Downloads"
  env -i PATH="$PATH" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" LANG=C.UTF-8 HOME="$home" TMPDIR="$home" \
    XDG_RUNTIME_DIR="$home" KELVO_PORT=0 KELVO_SERVICE_PORT=0 KELVO_UPDATE_BASE="$dead" \
    KELVO_YTDLP_RELEASES="$dead/releases" NO_AT_BRIDGE=1 "$@" "$root/$build/kelvo" >"$work/$label.log" 2>&1 &
  local pid=$! seen=""
  bench_pids+=("$pid")
  for _ in $(seq 300); do
    seen=$(for p in $(tree_of "$pid"); do name_of "$p"; done | grep -c WebKitWebProcess || true)
    ((seen > 0)) && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ((seen == 0)); then
    echo "the window ($label) started no web process:" >&2
    cat "$work/$label.log" >&2
    exit 1
  fi
  sleep "$settle"
  local total=0 line="" p kib
  for p in $(tree_of "$pid"); do
    kib=$(pss_of "$p")
    total=$((total + kib))
    line+=$(printf ' %s %.0f' "$(name_of "$p")" "$(calc "$kib / 1024")")
  done
  printf '  %-34s %6.1f MiB  (%s )\n' "$label" "$(calc "$total / 1024")" "${line# }"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "the window on the sign-in screen after ${settle}s, PSS of all its processes:"
measure as-built
measure no-dmabuf WEBKIT_DISABLE_DMABUF_RENDERER=1
measure no-compositing WEBKIT_DISABLE_COMPOSITING_MODE=1
measure neither WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
echo "aim: at most 200 MiB"
