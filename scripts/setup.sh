#!/usr/bin/env bash
# Installs, only where missing, every Debian package that building, running and
# testing varnel needs. Safe to run again: it does nothing when all are present.
#
# The packages are chosen by what the release offers, not by its name: Boost
# is the default libboost-dev where that is Boost 1.81 or later (Boost.JSON as
# the program uses it), otherwise the newest libboost1.NN-dev from 1.81 on;
# libclang-rt-dev, or where the release has no such name, the runtime package
# of the clang it offers. A package the release does not offer ends the script
# with one line that names it and a non-zero status.
set -euo pipefail

# Packages whose name is the same on every release this runs on.
fixed=(
  build-essential cmake ninja-build pkgconf
  libgtk-3-dev libjemalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox wmctrl x11-utils imagemagick
  iproute2
  linux-perf
  desktop-file-utils python3
  clang llvm clang-format
  g++-mingw-w64-x86-64-posix wine nsis
  debhelper fakeroot lintian man-db
)

native=$(dpkg --print-architecture)

# The version of PKG installed for this machine's architecture (or for all
# architectures); empty when it is not. Where dpkg has foreign architectures
# too, a package may be installed once for each, and dpkg-query lists each.
installed_version() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Architecture} ${Version}\n' "$1" 2>/dev/null |
    awk -v native="$native" '$1 == "ii" && ($2 == native || $2 == "all") { print $3; exit }'
}

# The version of PKG that is installed, or else the one apt would install;
# empty when the release has no such package.
version_of() {
  local v
  v=$(installed_version "$1")
  [ -n "$v" ] || v=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^  Candidate: //p')
  [ "$v" = "(none)" ] && v=""
  printf '%s' "$v"
}

offered() { [ -n "$(version_of "$1")" ]; }

# The Boost headers package, from 1.81 on (Boost.JSON's source header).
boost_package() {
  local v
  v=$(version_of libboost-dev)
  if [ -n "$v" ] && dpkg --compare-versions "$v" ge 1.81; then
    echo libboost-dev
    return
  fi
  local best="" best_minor=0 p minor
  while read -r p; do
    minor=${p#libboost1.}
    minor=${minor%-dev}
    if ((minor >= 81 && minor > best_minor)) && offered "$p"; then
      best=$p best_minor=$minor
    fi
  done < <(apt-cache pkgnames libboost1. 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$' || true)
  [ -n "$best" ] || return 1
  echo "$best"
}

# The compiler runtime (sanitizers, libFuzzer) of the clang the release offers.
clang_rt_package() {
  if offered libclang-rt-dev; then
    echo libclang-rt-dev
    return
  fi
  local major
  major=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
  [ -n "$major" ] && offered "libclang-rt-$major-dev" || return 1
  echo "libclang-rt-$major-dev"
}

# Fills packages[] with every package needed, each one the release offers;
# otherwise fails with why[] saying what is not offered.
choose() {
  packages=("${fixed[@]}")
  why=""
  local p absent=()
  for p in "${fixed[@]}"; do offered "$p" || absent+=("$p"); done
  if p=$(boost_package); then packages+=("$p"); else absent+=("libboost-dev (1.81 or later) or libboost1.NN-dev (NN >= 81)"); fi
  if p=$(clang_rt_package); then packages+=("$p"); else absent+=("libclang-rt-dev or libclang-rt-N-dev of clang-N"); fi
  # Where the wine package holds the 64-bit Wine itself, there is no wine64.
  if offered wine64; then packages+=(wine64); fi
  ((${#absent[@]} == 0)) || { why="this release does not offer ${absent[*]}"; return 1; }
}

# A package counts as installed when its instance of this machine's
# architecture (or of all) is; one installed for a foreign architecture as
# well (a cross build's) changes nothing.
missing() {
  missing=()
  local p
  for p in "${packages[@]}"; do
    [ -n "$(installed_version "$p")" ] || missing+=("$p")
  done
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# The package lists at hand decide; they are fetched afresh only when that is
# not enough (a new system, or a package that is not installed yet).
if ! choose || { missing; ((${#missing[@]})); }; then
  $sudo apt-get update -q
  choose || { echo "setup.sh: $why" >&2; exit 1; }
  missing
fi

if ((${#missing[@]})); then
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
