#!/usr/bin/env bash
# Cross-builds the Windows program and its tests on this Debian machine with
# mingw-w64, into build-windows/ (or the directory given):
#
#   bash scripts/build-windows.sh [BUILD_DIR]
#
# Leaves BUILD_DIR/varnel.exe (statically linked, stripped: it needs only the
# DLLs every Windows system has) and the tests' .exe files under
# BUILD_DIR/tests, which scripts/test-windows.sh runs under Wine. With
# CI=true, warnings are errors (scripts/build-lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh
bash scripts/setup.sh
dir=${1:-build-windows}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" "$(werror_option)"
build "$dir"
[ -f "$dir/varnel.exe" ] || { echo "build-windows.sh: $dir/varnel.exe was not built" >&2; exit 1; }
echo "built $dir/varnel.exe ($(stat -c %s "$dir/varnel.exe") bytes)"
