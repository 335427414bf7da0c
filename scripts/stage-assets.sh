#!/usr/bin/env bash
# Lays out the asset set under one root: frontend/dist from the page build and
# the FFmpeg and yt-dlp executables from the system's packages.
set -euo pipefail
src=$1
root=$2
mkdir -p "$root/assets" "$root/frontend"
ln -sfn "$src/frontend/dist" "$root/frontend/dist"
[[ -d "$src/frontend/dist" ]] || mkdir -p "$src/frontend/dist"
for tool in ffmpeg:ffmpeg ytdlp:yt-dlp; do
  name=${tool%%:*}
  system=$(command -v "${tool#*:}" || true)
  if [[ -z "$system" ]]; then
    echo "stage-assets: ${tool#*:} is not installed (run scripts/install-deps.sh)" >&2
    exit 1
  fi
  cmp -s "$system" "$root/assets/$name" || cp "$system" "$root/assets/$name"
done
