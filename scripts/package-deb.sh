#!/usr/bin/env bash
# Builds the Debian package of the program from a build folder, and the
# self-update's Linux package from the same staging tree.
#
#   scripts/package-deb.sh [build-folder] [output-folder]
#
# Writes kelvo_<version>_<arch>.deb and kelvo-linux-amd64.zip (the folder
# /usr/lib/kelvo as the self-update unpacks it; sign it with sign-release.sh).
# The program lives in /usr/lib/kelvo with /usr/bin/kelvo pointing at it; the
# desktop entry's StartupWMClass matches the window's WM_CLASS ("kelvo", "Kelvo").
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

[[ -x "$build/kelvo" ]] || { echo "package-deb: no program at $build/kelvo (build it first)" >&2; exit 1; }
version=$(sed -n 's/^project(kelvo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
install -d "$stage/DEBIAN" "$stage/usr/lib/kelvo" "$stage/usr/bin" "$stage/usr/share/applications" \
  "$stage/usr/share/doc/kelvo"
# Debug information stays in the build folder; the package carries the code and the asset set.
strip --strip-debug -o "$stage/usr/lib/kelvo/kelvo" "$build/kelvo"
chmod 0755 "$stage/usr/lib/kelvo/kelvo"
# The window, which window mode loads from beside the program.
strip --strip-debug -o "$stage/usr/lib/kelvo/libkelvo-window.so" "$build/libkelvo-window.so"
chmod 0644 "$stage/usr/lib/kelvo/libkelvo-window.so"
ln -s ../lib/kelvo/kelvo "$stage/usr/bin/kelvo"

for size in 32 48 64; do
  install -d "$stage/usr/share/icons/hicolor/${size}x${size}/apps"
  ffmpeg -hide_banner -loglevel error -y -i "$src/frontend/public/favicon.png" -vf "scale=$size:$size" \
    "$stage/usr/share/icons/hicolor/${size}x${size}/apps/kelvo.png"
done
chmod 0644 "$stage"/usr/share/icons/hicolor/*/apps/kelvo.png

cat > "$stage/usr/share/applications/kelvo.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=ZuvaAI
GenericName=Video Downloader
GenericName[zh_CN]=视频下载器
Comment=Download videos as MP4 and convert local videos
Comment[zh_CN]=下载视频为 MP4，转换本地视频
Exec=kelvo %U
Icon=kelvo
Terminal=false
Categories=AudioVideo;Video;Network;
Keywords=video;download;mp4;convert;
StartupNotify=true
StartupWMClass=Kelvo
DESKTOP
chmod 0644 "$stage/usr/share/applications/kelvo.desktop"

cat > "$stage/usr/share/doc/kelvo/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kelvo
Comment: The program embeds FFmpeg (LGPL-2.1+/GPL-2+, from Debian's ffmpeg package)
 and yt-dlp (Unlicense, from Debian's python3-yt-dlp package).
COPYRIGHT
chmod 0644 "$stage/usr/share/doc/kelvo/copyright"

# The libraries the program and its window link, by the packages that hold them here, and
# what it runs or loads at run time: python3 for yt-dlp, FFmpeg's libraries
# for the embedded ffmpeg, the media plugins of the web view, CJK fonts.
libraries=$(objdump -p "$build/kelvo" "$build/libkelvo-window.so" | awk '/NEEDED/{print $2}' | sort -u | while read -r name; do
  lib=$(ldconfig -p | awk -v n="$name" '$1 == n && /x86-64/ {print $NF; exit}')
  [[ -n "$lib" ]] && { dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true; }
done | cut -d: -f1 | sort -u)
depends=$( (printf '%s\n' $libraries; printf '%s\n' ffmpeg python3 libwebkit2gtk-4.1-0 gstreamer1.0-plugins-good \
  gstreamer1.0-libav fonts-noto-cjk) | awk '!seen[$0]++' | paste -sd, - | sed 's/,/, /g')

cat > "$stage/DEBIAN/control" <<CONTROL
Package: kelvo
Version: $version
Architecture: $arch
Maintainer: ZuvaAI <support@zuvaai.com>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: video
Priority: optional
Homepage: https://www.zuvaai.com
Description: desktop video downloader
 Finds a video's title, cover, subtitles and qualities from a link,
 downloads the chosen quality as one MP4 and plays it in its window.
 It also converts local videos to H.264/AAC MP4.
CONTROL

deb="$out/kelvo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
rm -f "$out/kelvo-linux-amd64.zip"
(cd "$stage/usr/lib/kelvo" && zip -q -X -r "$out/kelvo-linux-amd64.zip" .)
echo "$deb"
