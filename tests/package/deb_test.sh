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
# each installed package depends on (every alternative of "a | b" that is
# installed counts). The whole database is read once: a query per package
# took over a minute.
closure() {
  dpkg-query -W -f='${Package}\t${Depends}, ${Pre-Depends}\n' | awk -F'\t' -v named="$*" '
    { known[$1] = 1; relations[$1] = relations[$1] "," $2 }
    END {
      count = split(named, queue, " ")
      for (i = 1; i <= count; i++) {
        name = queue[i]
        sub(/:.*/, "", name)
        if (name == "" || (name in seen)) continue
        seen[name] = 1
        if (!(name in known)) continue
        alternatives = relations[name]
        gsub(/\|/, ",", alternatives)
        n = split(alternatives, parts, ",")
        for (j = 1; j <= n; j++) if (split(parts[j], words, " ") > 0) queue[++count] = words[1]
      }
      for (name in seen) print name
    }'
}
declare -A installed_with=()
while read -r package; do installed_with[$package]=1; done < <(closure $(tr ',' '\n' <<<"$depends" | awk '{print $1}'))
# The package that holds each file here, under either name of a merged /usr.
# One dpkg query reads every package's file list, so the files are looked up
# together (learn_owners) before they are checked one by one (needs).
declare -A real_path_of=() owner_of=()
learn_owners() {
  local -a given=("$@") real=() asked=()
  local i file line
  mapfile -t real < <(readlink -f -- "$@")
  if ((${#real[@]} != ${#given[@]})); then  # one is missing: resolve them one by one to keep them paired
    real=()
    for file in "$@"; do real+=("$(readlink -f -- "$file" || echo "$file")"); done
  fi
  for i in "${!given[@]}"; do
    file=${real[$i]}
    real_path_of[${given[$i]}]=$file
    [[ -n "${owner_of[$file]+asked}" ]] && continue
    owner_of[$file]=""
    asked+=("$file" "${file#/usr}")
  done
  ((${#asked[@]})) || return 0
  while IFS= read -r line; do
    file=${line#*: }
    [[ $file == /* ]] || continue
    [[ -n "${owner_of[/usr$file]+asked}" && -z "${owner_of[/usr$file]}" ]] && owner_of[/usr$file]=${line%%:*}
    [[ -n "${owner_of[$file]+asked}" && -z "${owner_of[$file]}" ]] && owner_of[$file]=${line%%:*}
  done < <(dpkg -S "${asked[@]}" 2>/dev/null)
  return 0
}
# Checks that what `what` needs, the file `file` (looked up before), comes with the package.
needs() {
  local what=$1 file=${real_path_of[$2]:-$2} package
  package=${owner_of[$file]:-}
  [[ -n "$package" ]] || fail "no installed package holds $file ($what)"
  [[ -n "${installed_with[$package]+yes}" ]] || fail "$what needs $file from $package, which Depends does not bring: $depends"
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
libraries_of() { ldd "$1" | awk '$3 ~ /^\// {print $3}'; }
tools=$home/kelvo
for _ in $(seq 1 100); do [[ -x "$tools/ffmpeg" && -f "$tools/ytdlp" ]] && break; sleep 0.1; done
[[ -x "$tools/ffmpeg" && -f "$tools/ytdlp" ]] || fail "the installed program wrote out no ffmpeg and yt-dlp in $tools"
mapfile -t program_libraries < <(libraries_of "$root/usr/lib/kelvo/kelvo")
mapfile -t window_libraries < <(libraries_of "$root/usr/lib/kelvo/libkelvo-window.so")
mapfile -t ffmpeg_libraries < <(libraries_of "$tools/ffmpeg")
interpreter=$(head -n1 "$tools/ytdlp" | sed -n 's|^#! *\(/usr/bin/env \)\{0,1\}||p' | awk '{print $1}')
[[ -n "$interpreter" ]] || fail "its yt-dlp names no interpreter"
interpreter_file=$(PATH=/usr/bin:/bin command -v "$interpreter")
plugins=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/gstreamer-1.0
chinese_font=$(fc-match -f '%{file}' 'sans-serif:lang=zh-cn')
learn_owners "${program_libraries[@]}" "${window_libraries[@]}" "${ffmpeg_libraries[@]}" "$interpreter_file" \
  "$plugins/libgstisomp4.so" "$plugins/libgstlibav.so" "$chinese_font"
for lib in "${program_libraries[@]}"; do needs "the program" "$lib"; done
for lib in "${window_libraries[@]}"; do needs "its window" "$lib"; done
for lib in "${ffmpeg_libraries[@]}"; do needs "its ffmpeg" "$lib"; done
needs "its yt-dlp" "$interpreter_file"
needs "the web view's MP4 demuxer" "$plugins/libgstisomp4.so"
needs "the web view's H.264 and AAC decoders" "$plugins/libgstlibav.so"
needs "Chinese text" "$chinese_font"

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
