#!/usr/bin/env bash
# The arm64 build, under emulation: cross-builds the program and its tests
# for arm64 into build-arm64/ (cmake/aarch64-linux-gnu.cmake, with the
# packages of scripts/setup-arm64.sh) and runs the tests under qemu-user:
# the unit, session, hostile-device, log and install tests, and the page
# size the arm64 jemalloc was built for. Left out are the
# tests labelled binfmt, window_test and program_test, which start the arm64
# program through a program of this machine (the display wrapper, Python);
# only a system that runs arm64 programs by itself (binfmt_misc) can run
# them, as scripts/arm64-root.sh does for the installed package.
#
# Adds arm64 as a foreign architecture of dpkg (scripts/setup-arm64.sh), so
# it needs root or sudo. With CI=true, warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh
start=$SECONDS
bash scripts/setup-arm64.sh
echo "arm64 packages ready in $((SECONDS - start)) s"

t=$SECONDS
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DVARNEL_BENCH=OFF "$(werror_option)"
build build-arm64
machine=$(readelf -h build-arm64/varnel | sed -n 's/^ *Machine: *//p')
[ "$machine" = AArch64 ] || { echo "test-arm64.sh: build-arm64/varnel is for $machine, not AArch64" >&2; exit 1; }
echo "cross-built in $((SECONDS - t)) s"

# The arm64 jemalloc the program links must be built for pages of at least
# 16 KiB, the Raspberry Pi 5's (jemalloc aborts at start-up on a system whose
# pages are larger than its build's). It prints its build's page size when
# the program ends (stats_print); without a display the program ends at once.
page=$(env -u DISPLAY MALLOC_CONF=stats_print:true qemu-aarch64-static build-arm64/varnel 2>&1 |
  sed -n 's/^Page size: //p')
[ -n "$page" ] && ((page >= 16384)) ||
  { echo "test-arm64.sh: the arm64 jemalloc is built for ${page:-unknown}-byte pages, not 16 KiB or more" >&2; exit 1; }
echo "the arm64 jemalloc is built for $page-byte pages"

t=$SECONDS
ctest --test-dir build-arm64 --output-on-failure --no-tests=error -LE binfmt
echo "test-arm64.sh: the arm64 tests passed under qemu-user in $((SECONDS - t)) s" \
  "(window_test and program_test need binfmt_misc and were left out); $((SECONDS - start)) s in all"
