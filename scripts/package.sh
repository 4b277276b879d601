#!/usr/bin/env bash
# Builds the packages into dist/: the Debian packages varnel_<version>_amd64.deb
# and varnel_<version>_arm64.deb and, where the Windows program can be built
# here (scripts/build-windows.sh), the Windows installer
# varnel-<version>-setup.exe. The version is the one of project(VERSION) in
# CMakeLists.txt.
#
# Each Debian package is built with dpkg-buildpackage from a copy of the tree
# in build-packages/deb/ (amd64) or build-packages/deb-arm64/, where its
# by-products (.changes, .buildinfo) stay, so that neither the tree nor its
# parent folder gets them. The arm64 one is cross-built with Debian's cross
# toolchain and arm64 libraries, which scripts/setup-arm64.sh installs (it
# adds arm64 as a foreign architecture of dpkg, so it needs root or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version=$(sed -n 's/^project(varnel VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no project(varnel VERSION ...) in CMakeLists.txt" >&2; exit 1; }

mkdir -p dist
rm -f dist/varnel_*.deb dist/varnel-*-setup.exe

# deb STAGE [DPKG-BUILDPACKAGE-OPTION]...: builds the Debian package from a
# copy of the tree in STAGE.
deb() {
  local stage=$1
  shift
  rm -rf "$stage"
  mkdir -p "$stage/varnel-$version"
  # The tree as it is, without build folders, dist/ and the like.
  bash scripts/copy-tree.sh "$stage/varnel-$version"
  (cd "$stage/varnel-$version" && dpkg-buildpackage -b -us -uc "$@")
}

echo "== Debian package for amd64, version $version"
deb build-packages/deb
cp "build-packages/deb/varnel_${version}_amd64.deb" dist/

echo "== Debian package for arm64, version $version"
bash scripts/setup-arm64.sh
# The cross compilers by name, as dpkg-architecture expects them; the
# package's build runs no tests (debian/rules), which nocheck tells debhelper.
CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++ \
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck" \
  deb build-packages/deb-arm64 --host-arch arm64 --build-profiles=cross,nocheck
cp "build-packages/deb-arm64/varnel_${version}_arm64.deb" dist/

if [ -f scripts/build-windows.sh ]; then
  echo "== Windows installer, version $version"
  bash scripts/build-windows.sh
  # The .exe's version resource comes from the same project(VERSION).
  exe_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt 2>/dev/null || true)
  [ -z "$exe_version" ] || [ "$exe_version" = "$version" ] ||
    { echo "package.sh: build-windows/ was configured for version $exe_version, not $version" >&2; exit 1; }
  makensis -V2 -DVERSION="$version" -DEXE="$root/build-windows/varnel.exe" \
    -DOUTFILE="$root/dist/varnel-$version-setup.exe" installer/varnel.nsi
else
  echo "== Windows installer SKIPPED: scripts/build-windows.sh, which builds varnel.exe, is not in this tree"
fi

echo "== dist/:"
ls -l dist/
