#!/usr/bin/env bash
# Builds the packages into dist/: the Debian package varnel_<version>_amd64.deb
# and, where the Windows program can be built here (scripts/build-windows.sh),
# the Windows installer varnel-<version>-setup.exe. The version is the one of
# project(VERSION) in CMakeLists.txt.
#
# The Debian package is built with dpkg-buildpackage from a copy of the tree
# in build-packages/deb/, where its by-products (.changes, .buildinfo) stay,
# so that neither the tree nor its parent folder gets them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version=$(sed -n 's/^project(varnel VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no project(varnel VERSION ...) in CMakeLists.txt" >&2; exit 1; }

mkdir -p dist
rm -f dist/varnel_*.deb dist/varnel-*-setup.exe

echo "== Debian package, version $version"
stage=build-packages/deb
rm -rf "$stage"
mkdir -p "$stage/varnel-$version"
# The tree as it is, without build folders, dist/ and the like.
bash scripts/copy-tree.sh "$stage/varnel-$version"
(cd "$stage/varnel-$version" && dpkg-buildpackage -b -us -uc)
cp "$stage/varnel_${version}_amd64.deb" dist/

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
