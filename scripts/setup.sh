#!/usr/bin/env bash
# Installs, only where missing, every Debian package that building, running and
# testing varnel needs. Safe to run again: it does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libgtk-3-dev libjemalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox wmctrl x11-utils imagemagick
  iproute2
  linux-perf
  desktop-file-utils python3
  clang libclang-rt-14-dev llvm
  g++-mingw-w64-x86-64-posix wine wine64 nsis
  debhelper fakeroot lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
