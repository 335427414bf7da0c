#!/usr/bin/env bash
# Lays out the asset set under one root: frontend/dist from the page build,
# the FFmpeg executable from the system's package, and yt-dlp as a zipapp made
# from the system's yt_dlp Python package (it needs only python3 where it runs).
set -euo pipefail
src=$1
root=$2
mkdir -p "$root/assets" "$root/frontend"
ln -sfn "$src/frontend/dist" "$root/frontend/dist"
[[ -d "$src/frontend/dist" ]] || mkdir -p "$src/frontend/dist"
ffmpeg=$(command -v ffmpeg || true)
if [[ -z "$ffmpeg" ]]; then
  echo "stage-assets: ffmpeg is not installed (run scripts/install-deps.sh)" >&2
  exit 1
fi
cmp -s "$ffmpeg" "$root/assets/ffmpeg" || cp "$ffmpeg" "$root/assets/ffmpeg"
zipapp=$root/../ytdlp.pyz
"$(dirname "$0")/make-ytdlp-zipapp.sh" "$zipapp"
cmp -s "$zipapp" "$root/assets/ytdlp" || cp "$zipapp" "$root/assets/ytdlp"
