#!/usr/bin/env bash
# Runs the Win32 window test under Wine on a virtual X display with a window
# manager (without one, Wine waits up to 2 s for every window it hides or
# destroys):  tests/ui_win32/run.sh [build-dir]   (default: build-windows)
# Wine's prefix is $WINEPREFIX when set, else build-dir/wineprefix, made on
# first use. The test's exit status is this script's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build-windows}" && pwd)
test_exe=$build/tests/ui_win32/ui_win32_test.exe
[ -f "$test_exe" ] || { echo "run.sh: $test_exe missing (build it first)" >&2; exit 2; }

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
# No Mono or Gecko offers while the prefix is made, and none of Wine's own
# messages among the test's.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
# Wine's server and desktop outlive the test by a few seconds; they are let
# end before the display goes, which they would otherwise complain about.
exec bash "$root/scripts/with-xvfb.sh" --wm \
  bash -c 'wine "$1"; status=$?; wineserver -w; exit "$status"' run "$test_exe"
