#!/usr/bin/env bash
# Makes the Wine prefix WINEPREFIX afresh and checks it:
#
#   WINEPREFIX=DIR bash scripts/wine-prefix.sh
#
# Whatever is at DIR goes first, after its Wine server (and so every Wine
# process of it) has ended. wineboot --init then fills the new prefix from
# wine.inf; Wine's errors go to DIR.wineboot.log, which is shown when the
# prefix is not complete (no windows\system32\kernel32.dll), and the script
# fails. WINEDLLOVERRIDES and DISPLAY are the caller's.
#
# The prefix is made on the caller's X display, which must stay up until
# this ends: the processes that install wine.inf connect to it, and when it
# goes away under them the prefix is left without its system DLLs (every
# program in it then fails with "could not load kernel32.dll, status
# c0000135"). scripts/with-xvfb.sh gives each caller a display of its own.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the prefix to make}"
prefix=${WINEPREFIX%/}
log=$prefix.wineboot.log

wineserver -k 2>/dev/null || true
timeout 60 wineserver -w 2>/dev/null || true
rm -rf "$prefix"

status=0
WINEDEBUG=-all,err+all timeout 300 wineboot --init 2>"$log" || status=$?
timeout 120 wineserver -w || { [ "$status" -ne 0 ] || status=124; }
system32=$prefix/drive_c/windows/system32
if [ "$status" -ne 0 ] || [ ! -f "$system32/kernel32.dll" ]; then
  echo "wine-prefix.sh: the Wine prefix $prefix was not made (wineboot --init:" \
    "status $status; windows\\system32 holds $(find "$system32" -maxdepth 1 -type f 2>/dev/null | wc -l) files);" \
    "Wine's errors:" >&2
  grep -v ':fixme:' "$log" | head -n 60 >&2 || true
  exit 1
fi
echo "made the Wine prefix $prefix: $(find "$system32" -maxdepth 1 -type f | wc -l) files in windows\\system32"
