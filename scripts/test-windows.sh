#!/usr/bin/env bash
# The Windows program under Wine:
#
#   bash scripts/test-windows.sh [BUILD_DIR]     (default: build-windows)
#
# 1. cross-builds varnel.exe and its tests (scripts/build-windows.sh);
# 2. on a virtual X display with a window manager (scripts/with-xvfb.sh --wm),
#    with a Wine prefix of its own under BUILD_DIR (made once), runs every
#    cross-built test program under Wine;
# 3. runs varnel.exe itself under Wine (tests/windows_program_test.py): the
#    four ports on 127.0.0.1 and ::1, the job after its period, the window,
#    2,000 devices with nothing lost, a close request and the end of the
#    session each ending it with status 0, a port held by another
#    program, and a log whose pipe is not read for longer than a job period
#    or whose reader has gone. This part holds /tmp/varnel-ports.lock.
# The exit status is 0 only when all of it passed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-lib.sh
root=$PWD

fail() {
  echo "test-windows.sh: $*" >&2
  exit 1
}

if [ "${1:-}" != --on-display ]; then
  dir=${1:-build-windows}
  bash scripts/setup.sh
  bash scripts/build-windows.sh "$dir"
  # The devices are played by the Linux load generator: VARNEL_LOADGEN, or
  # the one of the Linux build in build/ (made here when missing).
  loadgen=${VARNEL_LOADGEN:-}
  if [ -z "$loadgen" ]; then
    [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$(werror_option)"
    build build --target varnel_loadgen
    loadgen=$root/build/bench/varnel_loadgen
  fi
  exec bash scripts/with-xvfb.sh --wm bash "$0" --on-display "$(cd "$dir" && pwd)" "$loadgen"
fi

dir=$2
loadgen=$3
export WINEPREFIX=$dir/wineprefix
# No Mono or Gecko offers while the prefix is made, and none of Wine's own
# messages (the wine32 hint among them) on the programs' standard error.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all

# The prefix is made once (scripts/wine-prefix.sh), and again where an
# earlier making stopped part way: such a prefix has its registry but not
# the system DLLs, and every program in it fails.
if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ]; then
  echo "== making the Wine prefix $WINEPREFIX"
  bash scripts/wine-prefix.sh || fail "no Wine prefix"
fi

# One Wine server for the whole stage, made to stay between programs, and
# ended (with every Wine process of this prefix) on exit, as is the file that
# holds each test program's output.
output=$(mktemp)
wineserver -k 2>/dev/null || true
timeout 60 wineserver -w || true
wineserver -p
trap 'rm -f "$output"; wineserver -k 2>/dev/null || true' EXIT
# Wine has started once its first program ran to its end; the first start
# also brings up its services and the desktop process.
timeout 120 wine cmd.exe /c exit 0 </dev/null >/dev/null ||
  fail "Wine did not run a program within 120 s"

# A test program has passed when it exits with 0 and the test framework has
# printed its verdict that every test passed. A program that faults is ended
# by Wine's debugger, which prints the fault and a backtrace and then ends it
# with status 0: such a run, or one that ends before its verdict, has failed
# whatever its status.
status=0
while IFS= read -r exe; do
  name=${exe#"$dir"/}
  start=$SECONDS
  code=0
  timeout 900 wine "$exe" --gtest_brief=1 </dev/null 2>&1 | tee "$output" || code=$?
  if [ "$code" -ne 0 ]; then
    echo "== $name FAILED under Wine (exit $code)"
    status=1
  elif grep -q 'Unhandled' "$output" || ! grep -q '^\[  PASSED  \]' "$output"; then
    echo "== $name FAILED under Wine: it faulted or ended before its tests had all run"
    status=1
  else
    echo "== $name passed under Wine in $((SECONDS - start)) s"
  fi
done < <(find "$dir/tests" -name '*_test.exe' | sort)

probe=$dir/tests/ui_win32/window_probe.exe
[ -f "$probe" ] || fail "$probe was not built"
start=$SECONDS
if flock /tmp/varnel-ports.lock python3 tests/windows_program_test.py \
  "$dir/varnel.exe" "$probe" "$loadgen"; then
  echo "== varnel.exe passed under Wine in $((SECONDS - start)) s"
else
  echo "== varnel.exe FAILED under Wine"
  status=1
fi
exit $status
