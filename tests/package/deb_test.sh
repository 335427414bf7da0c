#!/usr/bin/env bash
# The Debian package: built from the build folder, its fields and files
# checked, installed with dpkg into an empty root folder, and the installed
# program started headless to probe a video served on 127.0.0.1.
#
#   tests/package/deb_test.sh [build-folder]
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

deb=$("$src/scripts/package-deb.sh" "$build" "$work/out" | tail -1)
[[ -f "$deb" ]] || fail "no package written"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Depends names packages this system's package database knows.
depends=$(dpkg-deb -f "$deb" Depends)
for package in $(tr ',' '\n' <<<"$depends" | awk '{print $1}'); do
  dpkg-query -W "$package" >/dev/null 2>&1 || fail "Depends names $package, which is no installed package here"
done

# What apt installs for those names: each named package and, in turn, what
# each installed package depends on.
closure() {
  local -A seen=()
  local queue=("$@") next=() package
  while ((${#queue[@]})); do
    next=()
    for package in "${queue[@]}"; do
      package=${package%%:*}
      [[ -n "$package" && -z "${seen[$package]:-}" ]] || continue
      seen[$package]=1
      dpkg-query -W "$package" >/dev/null 2>&1 || continue
      # Every alternative of "a | b" that is installed counts.
      while read -r name; do next+=("$name"); done < <(
        dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "$package" | tr ',|' '\n\n' | awk 'NF {print $1}')
    done
    queue=("${next[@]+"${next[@]}"}")
  done
  printf '%s\n' "${!seen[@]}"
}
installed_with=$(closure $(tr ',' '\n' <<<"$depends" | awk '{print $1}'))
# The package that holds a file here (under either name of a merged /usr).
owner() {
  local file
  file=$(readlink -f "$1")
  dpkg -S "$file" 2>/dev/null | head -n1 | cut -d: -f1 && return
  dpkg -S "${file#/usr}" 2>/dev/null | head -n1 | cut -d: -f1
}
# Checks that what `what` needs, the file `file`, comes with the package.
needs() {
  local what=$1 file=$2 package
  package=$(owner "$file")
  [[ -n "$package" ]] || fail "no installed package holds $file ($what)"
  grep -qxF "$package" <<<"$installed_with" || fail "$what needs $file from $package, which Depends does not bring: $depends"
}

# Installed into an empty root, as dpkg would on a user's machine.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg refused the package: $(cat "$work/dpkg.log")"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' kelvo | grep -q "install ok installed" ||
  fail "dpkg does not list the package as installed"
[[ -x "$root/usr/lib/kelvo/kelvo" && "$(readlink "$root/usr/bin/kelvo")" == ../lib/kelvo/kelvo ]] ||
  fail "the program is not at /usr/lib/kelvo/kelvo behind /usr/bin/kelvo"
[[ -f "$root/usr/lib/kelvo/libkelvo-window.so" ]] || fail "the window module is not beside the program"

# The menu entry, its icon and the window it matches (WM_CLASS "kelvo", "Kelvo").
desktop=$root/usr/share/applications/kelvo.desktop
for line in "Type=Application" "Exec=kelvo %U" "Icon=kelvo" "StartupWMClass=Kelvo" "Terminal=false"; do
  grep -qxF "$line" "$desktop" || fail "kelvo.desktop lacks $line"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate refuses kelvo.desktop"
elif [[ "${KELVO_TEST_NO_SKIPS:-}" == 1 ]]; then
  fail "desktop-file-validate is not installed (desktop-file-utils), so kelvo.desktop goes unchecked"
else
  echo "deb_test: desktop-file-validate is not installed (desktop-file-utils); kelvo.desktop not validated" >&2
fi
for size in 32 48 64; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/kelvo.png
  [[ "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$icon")" == "$size,$size" ]] ||
    fail "no ${size}x${size} icon"
done

# The self-update's package holds the same program at the root of the folder it unpacks into.
unzip -qq "$work/out/kelvo-linux-amd64.zip" -d "$work/update"
cmp -s "$work/update/kelvo" "$root/usr/lib/kelvo/kelvo" || fail "the update package holds another program"
cmp -s "$work/update/libkelvo-window.so" "$root/usr/lib/kelvo/libkelvo-window.so" ||
  fail "the update package holds another window module, or none"

# The installed program, headless, with a PATH that has no yt-dlp package behind it.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -c:v libx264 \
  -preset ultrafast -pix_fmt yuv420p -movflags +faststart "$work/video.mp4"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work" >"$work/media.log" 2>&1 &
pids+=($!)
home=$work/home
mkdir -p "$home"
(cd "$home" && exec env -i HOME="$home" TMPDIR="$home" XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  KELVO_HEADLESS=1 KELVO_PORT=0 KELVO_YTDLP_RELEASES=http://127.0.0.1:9/ytdlp-releases \
  "$root/usr/bin/kelvo" >"$work/program.log" 2>&1) &
pids+=($!)

address=
media_port=
for _ in $(seq 1 200); do
  address=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*/session/[^[:space:]]*' "$work/program.log" || true)
  media_port=$(grep -o -m1 'port [0-9]*' "$work/media.log" | cut -d' ' -f2 || true)
  [[ -n "$address" && -n "$media_port" ]] && break
  sleep 0.1
done
[[ -n "$address" ]] || fail "the installed program printed no address: $(cat "$work/program.log")"
[[ -n "$media_port" ]] || fail "the media server did not start"
base=$(cut -d/ -f1-3 <<<"$address")
echo "the installed program serves $base"
curl -s -o /dev/null -c "$work/cookies" "$address"
key=$(curl -s -b "$work/cookies" -H 'Sec-Fetch-Site: same-origin' "$base/app-settings.js" |
  sed -n 's/^window.KELVO_BRIDGE_KEY = "\(.*\)";$/\1/p')

# What the installed program needs at run time, found from the program itself
# and from this machine, not from the list the packaging script writes: every
# library it loads, every library of the FFmpeg it writes out, the interpreter
# of the yt-dlp it writes out, the web view's MP4 demuxer and H.264/AAC
# decoders, and a font with Chinese glyphs.
while read -r lib; do needs "the program" "$lib"; done < <(ldd "$root/usr/lib/kelvo/kelvo" | awk '$3 ~ /^\// {print $3}')
while read -r lib; do needs "its window" "$lib"; done < <(ldd "$root/usr/lib/kelvo/libkelvo-window.so" | awk '$3 ~ /^\// {print $3}')
tools=$home/kelvo
for _ in $(seq 1 100); do [[ -x "$tools/ffmpeg" && -f "$tools/ytdlp" ]] && break; sleep 0.1; done
[[ -x "$tools/ffmpeg" && -f "$tools/ytdlp" ]] || fail "the installed program wrote out no ffmpeg and yt-dlp in $tools"
while read -r lib; do needs "its ffmpeg" "$lib"; done < <(ldd "$tools/ffmpeg" | awk '$3 ~ /^\// {print $3}')
interpreter=$(head -n1 "$tools/ytdlp" | sed -n 's|^#! *\(/usr/bin/env \)\{0,1\}||p' | awk '{print $1}')
[[ -n "$interpreter" ]] || fail "its yt-dlp names no interpreter"
needs "its yt-dlp" "$(PATH=/usr/bin:/bin command -v "$interpreter")"
plugins=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/gstreamer-1.0
needs "the web view's MP4 demuxer" "$plugins/libgstisomp4.so"
needs "the web view's H.264 and AAC decoders" "$plugins/libgstlibav.so"
needs "Chinese text" "$(fc-match -f '%{file}' 'sans-serif:lang=zh-cn')"

link="http://127.0.0.1:$media_port/video.mp4"
call=$(python3 -c 'import json, sys; print(json.dumps({"method": "ParseYoutuVideo", "args": [sys.argv[1]]}))' "$link")
result=
for _ in $(seq 1 100); do
  # The first moments after start may come before yt-dlp is written out.
  result=$(curl -s -b "$work/cookies" -H "X-Kelvo-Bridge-Key: $key" -H 'Content-Type: application/json' \
    --data "$call" "$base/bridge/call" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["result"] or "")')
  [[ -n "$result" ]] && break
  sleep 0.2
done
PROBED=$result python3 - "$link" <<'PY' || fail "the probe of $link failed: $result"
import json, os, sys
link = sys.argv[1]
videos = [json.loads(line) for line in os.environ["PROBED"].splitlines() if line.startswith("{")]
assert len(videos) == 1 and videos[0]["webpage_url"] == link and videos[0]["ext"] == "mp4", videos
PY
echo "deb_test: passed"
