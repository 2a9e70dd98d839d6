#!/usr/bin/env bash
# Installs the Debian packages a fresh Debian 12 machine lacks, then configures and
# builds Capvox. Extra arguments go to CMake; BUILD_DIR picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config libgtest-dev libbenchmark-dev
          libturbojpeg0-dev libjpeg62-turbo-dev libyuv-dev libgd-dev libffi-dev file
          libasound2-dev libv4l-dev ffmpeg libmicrohttpd-dev
          libgtk-4-dev xvfb xdotool desktop-file-utils libx264-dev libavcodec-dev
          libavformat-dev)
# More for what a script runs next (scripts/test.sh: the browser for the page's tests).
read -r -a extra <<< "${CAPVOX_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
