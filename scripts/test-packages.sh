#!/usr/bin/env bash
# The packages as a user gets them. Builds both (scripts/package.sh), then:
# - the Debian package: lintian; installed with apt-get; the installed program
#   opens its window on a virtual display and BTC answers on 9000; the
#   installed desktop entry is valid; after a purge none of its files is left;
# - the arm64 Debian package: lintian, the amd64 package's version and files,
#   its program built for arm64 (installing it is scripts/arm64-root.sh's, on
#   an arm64 system under emulation);
# - the Windows installer, under Wine in a private prefix: a silent install
#   puts the program, the Start-menu shortcut, the uninstaller and the
#   installed-apps entry in place and asks netsh for the firewall rule; the
#   installed program answers on 9000; the silent uninstaller takes all of it
#   away again. Skipped, and said so, where the tree cannot build varnel.exe.
#
# Needs root (apt-get installs and purges the package). Whatever runs the
# program holds /tmp/varnel-ports.lock, as everything here that binds 9000 to
# 9003 does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build-packages
ports_lock=/tmp/varnel-ports.lock
self=$root/scripts/test-packages.sh

fail() {
  echo "test-packages.sh: FAIL: $*" >&2
  exit 1
}

version() {
  sed -n 's/^project(varnel VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt
}

# Waits up to 30 s for the window titled Varnel, then checks that BTC answers
# a subscribe on 127.0.0.1:9000 with its reply.
check_window_and_btc() {
  local i
  for i in $(seq 300); do
    wmctrl -l 2>/dev/null | grep ' Varnel$' >/dev/null && break
    sleep 0.1
  done
  wmctrl -l | grep ' Varnel$' >/dev/null || { echo "no window titled Varnel"; return 1; }
  python3 - "$root/tests" <<'EOF'
import sys, time
sys.path.insert(0, sys.argv[1])
from program_common import PORTS, SUBSCRIBED, subscribe
deadline = time.monotonic() + 30
while True:
    try:
        conn, reply = subscribe("127.0.0.1", PORTS["BTC"], 30)
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("nothing answers on 127.0.0.1:9000")
        time.sleep(0.1)
conn.close()
if reply != SUBSCRIBED["BTC"]:
    sys.exit("BTC answered the subscribe with %r" % reply)
print("BTC answered on 127.0.0.1:9000: " + reply.decode().strip())
EOF
}

# run-program LOG COMMAND...: starts the program, checks its window and BTC,
# then closes the window as a user does and expects the program to end with
# status 0. Runs on a display with a window manager, holding the ports lock.
run_program() {
  local log=$1
  shift
  "$@" 2>"$log" &
  local pid=$! status=0
  if ! check_window_and_btc; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "its log:"; cat "$log"
    return 1
  fi
  wmctrl -c Varnel
  local i
  for i in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "the program did not end within 30 s of the close request"
    return 1
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "the program ended with status $status"; return 1; }
  echo "closed: the program ended with status 0"
}

deb_half() {
  local v=$1 deb=dist/varnel_${1}_amd64.deb
  echo "== Debian package: lintian"
  lintian --fail-on error,warning "$work/deb/varnel_${v}_amd64.changes" ||
    fail "lintian reports an error or a warning"

  echo "== Debian package: apt-get install ./$deb"
  trap 'apt-get purge -y -q varnel >/dev/null 2>&1 || true' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q -o Dpkg::Use-Pty=0 \
    --no-install-recommends "./$deb"
  [ "$(dpkg-query -W -f='${Version}' varnel)" = "$v" ] || fail "the installed package is not version $v"
  local files
  files=$(dpkg -L varnel)
  local f
  for f in /usr/bin/varnel /usr/share/applications/varnel.desktop \
           /usr/share/icons/hicolor/48x48/apps/varnel.png /usr/share/icons/hicolor/scalable/apps/varnel.svg \
           /usr/share/man/man1/varnel.1.gz; do
    grep -qx "$f" <<<"$files" || fail "the package does not install $f"
    test -e "$f" || fail "$f is not there after the install"
  done
  desktop-file-validate /usr/share/applications/varnel.desktop || fail "desktop-file-validate"
  [ "$(man -w varnel)" = /usr/share/man/man1/varnel.1.gz ] || fail "man does not find varnel(1)"
  MANWIDTH=80 man varnel 2>/dev/null | grep "varnel $v" >/dev/null || fail "varnel(1) does not name version $v"

  echo "== Debian package: /usr/bin/varnel on a virtual display"
  flock -o "$ports_lock" bash scripts/with-xvfb.sh --wm \
    bash "$self" run-program "$work/deb-varnel.log" /usr/bin/varnel ||
    fail "the installed program"

  echo "== Debian package: apt-get purge -y varnel"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q -o Dpkg::Use-Pty=0 varnel
  trap - EXIT
  # A folder of the package may stay where another package owns it too.
  local left=()
  while IFS= read -r f; do
    [ "$f" = /. ] && continue
    if [ -d "$f" ] && [ ! -L "$f" ]; then
      dpkg-query -S "$f" >/dev/null 2>&1 || left+=("$f")
    elif [ -e "$f" ] || [ -L "$f" ]; then
      left+=("$f")
    fi
  done <<<"$files"
  ((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
  echo "purged: none of the package's $(wc -l <<<"$files") paths is left"
}

# The arm64 package beside the amd64 one: lintian, the same version and the
# same files, and a program for arm64. Its install, on an arm64 system under
# emulation, is scripts/arm64-root.sh's.
arm64_half() {
  local v=$1 deb=dist/varnel_${1}_arm64.deb amd64=dist/varnel_${1}_amd64.deb
  echo "== Debian package for arm64: lintian"
  lintian --fail-on error,warning "$work/deb-arm64/varnel_${v}_arm64.changes" ||
    fail "lintian reports an error or a warning for the arm64 package"
  [ "$(dpkg-deb -f "$deb" Version)" = "$v" ] || fail "$deb is not version $v"
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is not for arm64"
  paths() { dpkg-deb -c "$1" | awk '{ print $6 }' | sort; }
  diff <(paths "$amd64") <(paths "$deb") || fail "the arm64 package's files are not the amd64 one's"
  local unpacked=$work/deb-arm64/unpacked machine
  rm -rf "$unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  machine=$(readelf -h "$unpacked/usr/bin/varnel" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = AArch64 ] || fail "the arm64 package's /usr/bin/varnel is for $machine"
  echo "arm64: version $v, the amd64 package's $(paths "$deb" | wc -l) paths, /usr/bin/varnel for AArch64;" \
    "depends on $(dpkg-deb -f "$deb" Depends)"
}

# The Windows installer's tests use a private Wine prefix, made afresh each
# time, whose menu entries stay inside Wine (no winemenubuilder).
wine_env() {
  export WINEPREFIX=$work/wine
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
}

# reg_value KEY NAME: the value NAME of KEY in the prefix's registry.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { sub(/^ *[^ ]+ +[^ ]+ +/, ""); print }'
}

# What Wine's processes were asked to run (its +process trace): the firewall
# rule's netsh calls, which Wine's netsh accepts but does not keep.
netsh_calls() {
  grep -a 'CreateProcessInternalW app (null) cmdline L"\\"C:\\\\windows\\\\system32\\\\netsh.exe' "$1" |
    sed 's/.*cmdline L"//; s/"$//; s/\\\\/\\/g; s/\\"/"/g' | sort -u
}

wine_half() {
  local v=$1 setup=$root/dist/varnel-${1}-setup.exe
  wine_env
  trap 'wineserver -k 2>/dev/null || true' EXIT
  local drive=$WINEPREFIX/drive_c
  local dir="$drive/Program Files/Varnel"
  local lnk="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Varnel.lnk"
  local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnel'
  local exe='C:\Program Files\Varnel\varnel.exe'
  local uninstaller='C:\Program Files\Varnel\uninstall.exe'

  echo "== Windows installer: a fresh Wine prefix"
  bash scripts/wine-prefix.sh || fail "no Wine prefix"

  echo "== Windows installer: $(basename "$setup") /S"
  WINEDEBUG=-all,+process wine "$setup" /S 2>"$work/install.trace" || fail "the installer ended with status $?"
  test -f "$dir/varnel.exe" || fail "no Program Files\\Varnel\\varnel.exe"
  cmp -s "$dir/varnel.exe" build-windows/varnel.exe || fail "the installed varnel.exe is not build-windows/varnel.exe"
  test -f "$dir/uninstall.exe" || fail "no Program Files\\Varnel\\uninstall.exe"
  test -f "$lnk" || fail "no Start-menu shortcut $lnk"
  local target
  target=$(strings -a "$lnk")
  grep -qxF "$exe" <<<"$target" || fail "the shortcut does not start $exe"
  echo "installed: $exe, $uninstaller, the Start-menu shortcut Varnel.lnk"

  local name expected
  while IFS='|' read -r name expected; do
    [ "$(reg_value "$key" "$name")" = "$expected" ] || fail "uninstall key: $name is '$(reg_value "$key" "$name")', not '$expected'"
  done <<EOF
DisplayName|Varnel
DisplayVersion|$v
Publisher|The varnel developers
DisplayIcon|$exe
UninstallString|"$uninstaller"
QuietUninstallString|"$uninstaller" /S
EOF
  local size kib
  size=$(reg_value "$key" EstimatedSize)
  kib=$((($(stat -c %s "$dir/varnel.exe" "$dir/uninstall.exe" | paste -sd+)) / 1024))
  (($(printf '%d' "$size") >= kib)) || fail "EstimatedSize $size KiB is less than the $kib KiB installed"
  echo "uninstall key: DisplayName, DisplayVersion $v, Publisher, DisplayIcon, EstimatedSize $(printf '%d' "$size") KiB, UninstallString, QuietUninstallString"

  local rule='advfirewall firewall add rule name="Varnel" dir=in action=allow program="C:\Program Files\Varnel\varnel.exe" protocol=TCP localport=9000-9003 profile=private enable=yes'
  netsh_calls "$work/install.trace" | grep -xF "\"C:\\windows\\system32\\netsh.exe\" $rule" >/dev/null ||
    fail "the installer did not ask netsh for the firewall rule; it ran: $(netsh_calls "$work/install.trace")"
  echo "firewall: the installer ran netsh $rule (Wine keeps no firewall rules, so the rule itself is not checked)"

  echo "== Windows installer: the installed program under Wine"
  flock -o "$ports_lock" bash "$self" run-program "$work/wine-varnel.log" wine "$exe" ||
    fail "the installed program"

  echo "== Windows installer: uninstall.exe /S"
  # The uninstaller copies itself to the temp folder, starts the copy and
  # returns at once; the copy removes the files.
  WINEDEBUG=-all,+process wine "$uninstaller" /S 2>"$work/uninstall.trace" || fail "the uninstaller ended with status $?"
  local i
  for i in $(seq 600); do
    [ -e "$dir" ] || [ -e "$lnk" ] || break
    sleep 0.1
  done
  timeout 60 wineserver -w || true
  [ ! -e "$dir" ] || fail "left after the uninstall: $(find "$dir")"
  [ ! -e "$lnk" ] || fail "left after the uninstall: the Start-menu shortcut"
  if wine reg query "$key" >/dev/null 2>&1; then fail "left after the uninstall: $key"; fi
  netsh_calls "$work/uninstall.trace" | grep -xF '"C:\windows\system32\netsh.exe" advfirewall firewall delete rule name="Varnel"' >/dev/null ||
    fail "the uninstaller did not ask netsh to delete the firewall rule"
  echo "uninstalled: Program Files\\Varnel, the shortcut and the uninstall key are gone; netsh was asked to delete the rule"
}

case "${1:-}" in
  run-program)
    shift
    run_program "$@"
    exit
    ;;
  wine-half)
    wine_half "$2"
    exit
    ;;
esac

[ "$(id -u)" -eq 0 ] || fail "needs root, to install and purge the Debian package"
v=$(version)
start=$SECONDS
mkdir -p "$work"
bash scripts/package.sh
echo "packages built in $((SECONDS - start)) s"

t=$SECONDS
deb_half "$v"
arm64_half "$v"
echo "Debian packages checked in $((SECONDS - t)) s"

if [ -f dist/varnel-"$v"-setup.exe ]; then
  t=$SECONDS
  bash scripts/with-xvfb.sh --wm bash "$self" wine-half "$v" || fail "the Windows installer"
  echo "Windows installer checked in $((SECONDS - t)) s"
  echo "test-packages.sh: the Debian package and the Windows installer passed in $((SECONDS - start)) s"
else
  echo "test-packages.sh: the Debian package passed in $((SECONDS - start)) s;" \
    "the Windows installer half was SKIPPED (scripts/build-windows.sh is not in this tree)"
fi
