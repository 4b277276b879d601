#!/usr/bin/env bash
# Makes this amd64 Debian system able to cross-build varnel for arm64 and to
# run arm64 programs under emulation. Installs, only where missing:
#
# - arm64 as a foreign architecture of dpkg (dpkg --add-architecture arm64),
#   so that Debian's arm64 libraries install beside the amd64 ones;
# - Debian's cross toolchain (crossbuild-essential-arm64);
# - the arm64 copies of the libraries the program and its tests build
#   against: GTK 3, Boost (the same package scripts/setup.sh took for amd64),
#   GoogleTest and GoogleMock, and jemalloc's shared library (libjemalloc2;
#   Debian 12's libjemalloc-dev has no Multi-Arch field, so its arm64 copy
#   cannot sit beside the amd64 one, and the build takes jemalloc's header
#   from the amd64 one: see CMakeLists.txt);
# - qemu-user-static, which runs arm64 programs on this machine.
#
# It changes nothing of the binfmt_misc registrations of the running kernel;
# scripts/arm64-root.sh does that where it needs them. The README's run
# command never runs this script: only the package build
# (scripts/package.sh) and the test stage scripts/test-arm64.sh do.
#
# Needs scripts/setup.sh's packages first (it runs it). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

bash scripts/setup.sh

# The Boost development package scripts/setup.sh installed for amd64 (the
# default libboost-dev where that is 1.81 or later, else the newest
# libboost1.NN-dev): the arm64 copy must be the same package, at the same
# version (Multi-Arch: same).
native=$(dpkg --print-architecture)
boost=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev} ${Architecture} ${Version}\n' 'libboost*-dev' 2>/dev/null |
  awk -v native="$native" '$2 == "ii" && $3 == native && ($1 == "libboost-dev" || $1 ~ /^libboost1\.[0-9]+-dev$/) { print $1, $4 }' |
  while read -r p v; do
    dpkg --compare-versions "$v" ge 1.81 || continue
    if [ "$p" = libboost-dev ]; then echo "0 $p"; else echo "1 $p"; fi
  done | sort -k1,1n -k2,2Vr | sed -n '1s/^[01] //p')
[ -n "$boost" ] || { echo "setup-arm64.sh: no Boost 1.81 or later for $native (scripts/setup.sh)" >&2; exit 1; }

packages=(
  crossbuild-essential-arm64 qemu-user-static
  libgtk-3-dev:arm64 "$boost:arm64" libjemalloc2:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
((${#missing[@]})) || exit 0

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup-arm64.sh: adding arm64 as a foreign architecture of dpkg"
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -q
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
