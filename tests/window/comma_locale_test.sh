#!/usr/bin/env bash
# The window program under a locale that writes a decimal comma (GTK takes the
# locale from the environment): a conversion's progress payloads still carry
# numbers that the page's JSON reader accepts.
set -uo pipefail
root=$(pwd)
binary=$root/build/kelvo
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

locale_name=de_DE.UTF-8
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  # Generated into the work folder and found through LOCPATH: no root needed.
  mkdir -p "$work/locales"
  if localedef -i de_DE -f UTF-8 "$work/locales/$locale_name" >/dev/null 2>&1 || [[ -d "$work/locales/$locale_name" ]]; then
    export LOCPATH=$work/locales
  else
    echo "skip - the locale $locale_name is not installed and localedef could not generate it"
    # Under ./test.sh a missing part fails the run instead.
    [[ "${KELVO_TEST_NO_SKIPS:-}" == 1 ]] && exit 1
    exit 0
  fi
fi

export HOME=$work TMPDIR=$work XDG_RUNTIME_DIR=$work KELVO_PORT=0 LANG=$locale_name LC_ALL=$locale_name
check "the locale writes a decimal comma (else this test proves nothing)" test "$(locale decimal_point)" = ","
mkdir -p "$work/Downloads"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=3:size=160x120:rate=25 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/input.mp4"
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
curl -s -c "$work/cookies" -o /dev/null "$address"
key=$(curl -s -b "$work/cookies" -H 'Sec-Fetch-Site: same-origin' "$origin/app-settings.js" |
  sed -n 's/^window.KELVO_BRIDGE_KEY = "\(.*\)";$/\1/p')
curl -s -N -b "$work/cookies" -H "X-Kelvo-Bridge-Key: $key" "$origin/bridge/events" > "$work/events.txt" &
sleep 1

# The tools are written out in the background at start: a job that finds no
# FFmpeg yet fails at once, so the conversion is asked for again until it runs.
finished=""
for attempt in $(seq 60); do
  job="locale$attempt"
  curl -s -b "$work/cookies" -H "X-Kelvo-Bridge-Key: $key" -H 'Content-Type: application/json' \
    -d "{\"method\":\"VideoConvert\",\"args\":[\"$job\",\"$work/input.mp4\"]}" "$origin/bridge/call" >/dev/null
  for _ in $(seq 600); do
    final=$(grep -F "\\\"jobId\\\":\\\"$job\\\"" "$work/events.txt" | grep -E 'method\\":\\"(success|fail)' || true)
    [[ -n "$final" ]] && break
    sleep 0.2
  done
  if grep -q 'method\\":\\"success' <<<"$final"; then finished=$job; break; fi
  sleep 0.2
done
check "a conversion ends with success" test -n "$finished"
# The data lines of one event, as the stream names it on the line before.
data_of() { awk -v name="$1" '/^event: /{event=$2} /^data: /{if (event==name) print}' "$work/events.txt"; }
progress=$(data_of CONVERT_EVENT | grep -F "\\\"jobId\\\":\\\"$finished\\\"" | grep -F 'method\":\"progress' || true)
check "the conversion reports progress" test -n "$progress"
check "every progress figure has a decimal point and six decimals" \
  bash -c '! grep -vE "\\\\\"data\\\\\":-?[0-9]+\\.[0-9]{6}\\}" <<<"$1"' _ "$progress"
check "no progress figure has a decimal comma" bash -c '! grep -qE "\\\\\"data\\\\\":-?[0-9]+," <<<"$1"' _ "$progress"
sizes=$(data_of CONVERT_SIZE_EVENT | grep -F "\\\"jobId\\\":\\\"$finished\\\"" || true)
check "the conversion reports its size" test -n "$sizes"
check "every size is a whole number of bytes, without separators" \
  bash -c '! grep -vE "\\\\\"done\\\\\":[0-9]+(,\\\\\"total\\\\\":[0-9]+)?\\}\\}" <<<"$1"' _ "$sizes"

kill "$program" 2>/dev/null
wait "$program" 2>/dev/null
if ((failures)); then
  echo "--- program output"; cat "$work/out.txt" "$work/err.txt"; echo "--- events"; tail -20 "$work/events.txt"
  exit 1
fi
