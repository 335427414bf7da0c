#!/usr/bin/env bash
# Installs what building, running and testing the program needs on Debian 12.
# Safe to run again: apt and npm skip what is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev libxml2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgtest-dev
  libboost1.81-dev libsqlite3-dev libpqxx-dev libsodium-dev libcli11-dev postgresql wrk aria2
  ffmpeg yt-dlp
  fonts-noto-cjk gstreamer1.0-plugins-good gstreamer1.0-libav
  xvfb xauth x11-utils xdotool imagemagick openbox webkit2gtk-driver
  nodejs npm chromium
  unzip zip curl xdg-utils nginx-light locales desktop-file-utils
  python3-aiosmtpd python3-gi dbus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm conflicts with a node that already ships its own npm; keep the one present.
if command -v npm >/dev/null 2>&1; then
  filtered=(); for p in "${missing[@]}"; do [[ "$p" == npm || "$p" == nodejs ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
# The tests start their own PostgreSQL cluster (scripts/test-postgres.sh); the
# package's usual "main" cluster, made and started at install, would only be a
# server nobody asked for. Clusters made by hand are not affected.
if [[ " ${missing[*]-} " == *" postgresql "* && ! -e /etc/postgresql-common/createcluster.d/kelvo.conf ]]; then
  mkdir -p /etc/postgresql-common/createcluster.d
  echo "create_main_cluster = false" >/etc/postgresql-common/createcluster.d/kelvo.conf
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tests run the program under a locale that writes a decimal comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

for dir in frontend e2e; do
  if [[ -f "$dir/package-lock.json" ]]; then
    if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
