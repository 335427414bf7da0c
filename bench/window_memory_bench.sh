#!/usr/bin/env bash
# The window's memory: the program in its window under Xvfb, with every process
# it runs (WebKit's web and network processes) summed by proportional set size,
# read from /proc once the page has settled.
#  - The sign-in screen of a fresh home: once as built, then with WebKit's
#    environment switches that turn off the DMA-BUF renderer and accelerated
#    compositing, so their weight shows.
#  - After a first walk through the page, driven through WebKitWebDriver as the
#    window tests drive it (window_memory_walk.js): signed in, a link parsed
#    with its cover shown, the clip downloaded, played and the player closed.
# Each process's memory is also told by kind: GL driver (Mesa and its LLVM),
# WebKit's and JavaScriptCore's code, the program's own image, other libraries,
# heap and anonymous memory (the JavaScript heap, caches, malloc), shared memory.
# Settings: KELVO_BENCH_SETTLE seconds (default 10); KELVO_BUILD_DIR, a build
# folder (relative to the source tree, or absolute) holding kelvo and its window module.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1200x24" bash "$0" "$@"
fi
root=$PWD
build=${KELVO_BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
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

# One line of a process's PSS by kind of mapping, in MiB.
kinds_of() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = NF >= 6 ? $6 : ""
      if (name ~ /libLLVM|_dri\.so|libgallium|libglapi|libEGL_mesa|libGLX_mesa|libgbm/) kind = "gl"
      else if (name ~ /libwebkit2gtk|libjavascriptcoregtk/) kind = "webkit"
      else if (name == exe) kind = "image"
      else if (name ~ /^\/(dev\/shm\/|memfd:|SYSV)/) kind = "shm"
      else if (name ~ /^\//) kind = "libs"
      else kind = "anon"
      next
    }
    $1 == "Pss:" { kib[kind] += $2 }
    END {
      printf "gl %.0f, webkit %.0f, image %.0f, libs %.0f, anon %.0f, shm %.0f",
        kib["gl"] / 1024, kib["webkit"] / 1024, kib["image"] / 1024, kib["libs"] / 1024, kib["anon"] / 1024, kib["shm"] / 1024
    }' exe="$(readlink "/proc/$1/exe" 2>/dev/null)" "/proc/$1/smaps" 2>/dev/null
}

# report LABEL PID: the PSS of the process and all below it, summed and by process,
# then each process by kind.
report() {
  local label=$1 total=0 line="" kinds="" p kib
  for p in $(tree_of "$2"); do
    kib=$(pss_of "$p")
    total=$((total + kib))
    line+=$(printf ' %s %.0f' "$(name_of "$p")" "$(calc "$kib / 1024")")
    kinds+=$(printf '\n  %-34s   %s: %s' "" "$(name_of "$p")" "$(kinds_of "$p")")
  done
  printf '  %-34s %6.1f MiB  (%s )' "$label" "$(calc "$total / 1024")" "${line# }"
  printf '%s\n' "$kinds"
}

# measure LABEL [ENV...]: starts the window, waits for WebKit's web process,
# lets the page settle and prints the PSS of each process and their sum in MiB.
measure() {
  local label=$1 home=$work/$1
  shift
  mkdir -p "$home/Downloads"
  env -i PATH="$PATH" DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" LANG=C.UTF-8 HOME="$home" TMPDIR="$home" \
    XDG_RUNTIME_DIR="$home" KELVO_PORT=0 KELVO_SERVICE_PORT=0 KELVO_UPDATE_BASE="$dead" \
    KELVO_YTDLP_RELEASES="$dead/releases" NO_AT_BRIDGE=1 "$@" "$build/kelvo" >"$work/$label.log" 2>&1 &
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
  report "$label" "$pid"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The walk through the page in the window, then its figure.
measure_walk() {
  local pid ready
  coproc WALK { KELVO_BINARY="$build/kelvo" KELVO_BENCH_SETTLE="$settle" node bench/window_memory_walk.js 2>"$work/walk.log"; }
  bench_pids+=("$WALK_PID")
  read -r ready pid <&"${WALK[0]}" || true
  if [[ $ready != ready ]]; then
    echo "the walk through the window did not finish:" >&2
    cat "$work/walk.log" >&2
    exit 1
  fi
  report "$1" "$pid"
  exec {WALK[1]}>&-
  wait "$WALK_PID" 2>/dev/null || true
}

echo "the window on the sign-in screen after ${settle}s, PSS of all its processes:"
measure as-built
measure no-dmabuf WEBKIT_DISABLE_DMABUF_RENDERER=1
measure no-compositing WEBKIT_DISABLE_COMPOSITING_MODE=1
measure neither WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
echo "aim: at most 200 MiB"
echo "after signing in, a link parsed with its cover, a clip downloaded, played and its player closed (${settle}s later):"
measure_walk after-walk
echo "aim: at most 250 MiB"
