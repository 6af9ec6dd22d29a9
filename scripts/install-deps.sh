#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Does nothing when they are all present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev liblapack-dev libblas-dev
  libdevil1c2
  libgtk2.0-dev libgl-dev libglu1-mesa-dev libx11-dev libgl1-mesa-dri
  xvfb xauth xdotool
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-features2d-dev libopencv-imgproc-dev
  libvlfeat-dev
  libceres-dev
  time
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "ERROR: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
