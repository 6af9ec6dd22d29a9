#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Does nothing when they are all present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjpeg62-turbo-dev liblapack-dev libblas-dev
  libdevil1c2
  libgtk2.0-dev libgl-dev libglu1-mesa-dev libx11-dev libgl1-mesa-dri
  cmark-gfm
  xvfb xauth xdotool
  # The X fonts of a desktop's server, for the views' text on every font path.
  xfonts-base fonts-urw-base35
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
# Another package run (or a fresh machine's automatic updates) may hold apt's
# locks for minutes: wait for them instead of giving up at once. apt waits
# for dpkg's lock itself (DPkg::Lock::Timeout) but not for the package-list
# and download locks, so a run refused for a lock is tried again.
lock_timeout=${APT_LOCK_TIMEOUT:-1200}
deadline=$((SECONDS + lock_timeout))
apt_get() {
  local out
  while :; do
    if out=$(apt-get -o DPkg::Lock::Timeout="$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" 2>&1); then
      return 0
    fi
    if grep -q "Could not get lock" <<<"$out" && [ "$SECONDS" -lt "$deadline" ]; then
      echo "Waiting for apt's lock, held by another package run ($((deadline - SECONDS)) s left) ..."
      sleep 10
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}
echo "Installing ${missing[*]}"
echo "(waiting up to ${lock_timeout} s for apt's lock when another package run holds it)"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
