#!/usr/bin/env bash
set -uo pipefail
root=$(pwd)
binary=$root/build/kelvo
artifacts=$root/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

openbox >/dev/null 2>&1 &
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done

export HOME=$work TMPDIR=$work XDG_RUNTIME_DIR=$work KELVO_PORT=0 KELVO_YTDLP_RELEASES=http://127.0.0.1:9/ytdlp-releases
mkdir -p "$work/Downloads"
cd "$work"
"$binary" > "$work/out.txt" 2>"$work/err.txt" &
program=$!

address=""
for _ in $(seq 100); do
  address=$(grep -m1 -o '^http://127.0.0.1:[0-9]*/session/[0-9a-f]*' "$work/out.txt" || true)
  [[ -n "$address" ]] && break
  sleep 0.1
done
check "the program prints its address" test -n "$address"
origin=${address%/session/*}

window=""
for _ in $(seq 120); do  # the first start of the web view can be slow
  window=$(xdotool search --onlyvisible --name '^ZuvaAI$' 2>/dev/null | head -1)
  [[ -n "$window" ]] && break
  sleep 0.5
done
check "one window titled ZuvaAI is shown" test -n "$window"

size() { xdotool getwindowgeometry "$window" | awk '/Geometry/ {print $2}'; }
check "it opens at 1024x768" test "$(size)" = "1024x768"
check "it declares 1024x768 as its minimum" bash -c "xprop -id $window WM_NORMAL_HINTS | grep -q 'minimum size: 1024 by 768'"
xdotool windowsize "$window" 600 400; sleep 1
w=$(size); check "it refuses to shrink below 1024x768 (got $w)" bash -c "[[ ${w%x*} -ge 1024 && ${w#*x} -ge 768 ]]"
xdotool windowsize "$window" 1200 900; sleep 1
check "it can grow" test "$(size)" = "1200x900"
xdotool windowsize "$window" 1024 768

# Let the page load and draw, then keep a picture of it. What the page shows
# (its sign-in heading) is checked in the window by page_in_window.test.js,
# which can read the page; a picture's colours would pass an error page too.
sleep 6
import -window root "$artifacts/window.png"

# A second start with arguments: the first emits launchArgs and the window comes back.
curl -s -c "$work/cookies" -o /dev/null "$address"
key=$(curl -s -b "$work/cookies" -H 'Sec-Fetch-Site: same-origin' "$origin/app-settings.js" |
  sed -n 's/^window.KELVO_BRIDGE_KEY = "\(.*\)";$/\1/p')
curl -s -N -b "$work/cookies" -H "X-Kelvo-Bridge-Key: $key" "$origin/bridge/events" > "$work/events.txt" &
sleep 1
xdotool windowminimize "$window"; sleep 1
"$binary" --open "two words" > "$work/second.txt" 2>&1
check "the second start exits 0" test $? -eq 0
sleep 1
check "the first instance emits launchArgs with the arguments" grep -q 'data: \[\["--open","two words"\]\]' "$work/events.txt"
check "the window is shown again" bash -c "xdotool search --onlyvisible --name '^ZuvaAI$' | grep -q $window"
check "only one window exists" test "$(xdotool search --name '^ZuvaAI$' | wc -l)" -eq 1

# Closing the window ends the process with status 0.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
for _ in $(seq 50); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
wait "$program"; status=$?
check "closing the window ends the program with status 0" test "$status" -eq 0
check "logs.log holds no debug record" bash -c "! grep -q 'level=debug' '$work/logs.log' 2>/dev/null"

if ((failures)); then
  echo "--- program output"; cat "$work/out.txt" "$work/err.txt"
  exit 1
fi
