#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Quick when everything is already there.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config make
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libhidapi-dev
  libicu-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libgl1-mesa-dri
  libjpeg62-turbo-dev
  libx11-dev
  libxrandr-dev
  fonts-dejavu-core
  xvfb xauth
  openbox
  wmctrl
  xdotool
  x11-utils
  zenity
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These packages are missing: ${missing[*]}" >&2
  echo "Install them as root, then run this again:" >&2
  echo "  sudo $(cd "$(dirname "$0")" && pwd)/setup.sh" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
