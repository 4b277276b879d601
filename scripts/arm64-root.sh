#!/usr/bin/env bash
# The arm64 package as a user of an arm64 Debian system gets it, on this
# amd64 machine under emulation:
#
#   sudo bash scripts/arm64-root.sh [--keep] [RELEASE]
#
# 1. makes a fresh, minimal arm64 Debian root of RELEASE (bookworm, Debian
#    12, unless another is given, e.g. trixie) with debootstrap, its
#    programs run by qemu-user (scripts/fresh-root.sh --arch arm64, which
#    mounts binfmt_misc where it is not mounted and enables qemu-aarch64 in
#    it, and says so);
# 2. installs dist/varnel_<version>_arm64.deb there with apt, with what
#    shows a desktop on a virtual display (Xvfb, openbox, wmctrl);
# 3. there, in a network namespace with loopback only: starts the installed
#    /usr/bin/varnel, waits for its window, and has a device on each of the
#    four ports subscribe, authorize and wait for its job; then closes the
#    window and expects status 0. It prints how long each step took and the
#    page size jemalloc was built for (which must be at least 16 KiB, the
#    Raspberry Pi 5's pages).
#
# Needs root, the package (bash scripts/package.sh) and a download of some
# 160 MB. Takes some 5 minutes, most of it in dpkg under emulation; it is not
# part of scripts/test.sh. --keep keeps the root (under build-roots/).
set -euo pipefail
cd "$(dirname "$0")/.."

# The check inside the root (step 3).
if [ "${1:-}" = inside ]; then
  [ "$(dpkg --print-architecture)" = arm64 ] || { echo "arm64-root.sh: not an arm64 root" >&2; exit 1; }
  echo "in the root: $(uname -m), dpkg architecture arm64, $(. /etc/os-release && echo "$PRETTY_NAME")," \
    "varnel $(dpkg-query -W -f='${Version}' varnel)"
  # jemalloc prints its build's settings when the program ends
  # (stats_print); without a display the program ends at once.
  page=$(env -u DISPLAY MALLOC_CONF=stats_print:true /usr/bin/varnel 2>&1 | sed -n 's/^Page size: //p')
  echo "jemalloc in the root ($(dpkg-query -W -f='${Version}' libjemalloc2)) was built for $page-byte pages"
  [ -n "$page" ] && ((page >= 16384)) || { echo "arm64-root.sh: jemalloc's pages are smaller than 16 KiB" >&2; exit 1; }
  exec bash scripts/with-xvfb.sh --wm python3 - <<'EOF'
import os, subprocess, sys, threading, time
sys.path.insert(0, "tests")
import program_test as p  # its devices, replies and ports

start = time.monotonic()
log = open("/tmp/varnel.log", "wb")
proc = subprocess.Popen(["/usr/bin/varnel"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
p.wait_for("the window", lambda: p.window_ids() or proc.poll() is not None)
if proc.poll() is not None:
    sys.exit("the program ended early: " + open("/tmp/varnel.log", "rb").read().decode(errors="replace"))
print("window after %.1f s" % (time.monotonic() - start), flush=True)

results, failures = {}, []

def device(coin):
    try:
        d = p.Device(p.PORTS[coin], 60)
        reply = d.ask(p.SUBSCRIBE, 7) + b"\n"
        first = time.monotonic() - d.began
        if reply != p.SUBSCRIBED[coin]:
            raise AssertionError("subscribe answered with %r" % reply)
        d.ask(p.AUTHORIZE % 8, 8)
        d.conn.settimeout(p.PERIOD + 30)
        while not d.jobs:
            d.line()
        results[coin] = (first, d.jobs[0])
        d.close()
    except Exception as e:  # noqa: BLE001 - reported below
        failures.append("%s: %r" % (coin, e))

threads = [threading.Thread(target=device, args=(coin,)) for coin in p.PORTS]
for t in threads:
    t.start()
for t in threads:
    t.join()
for coin, (first, job) in sorted(results.items(), key=lambda r: p.PORTS[r[0]]):
    print("%s on %d: first reply after %.3f s, its job after %.1f s" % (coin, p.PORTS[coin], first, job))
subprocess.run(["wmctrl", "-c", "Varnel"], check=True)
status = proc.wait(timeout=p.WAIT)
print("closed: the program ended with status %d" % status)
if failures or status != 0:
    print("its log:\n" + open("/tmp/varnel.log", "rb").read().decode(errors="replace"))
    sys.exit("arm64-root.sh: FAIL: " + "; ".join(failures or ["status %d" % status]))
print("arm64-root.sh: the installed arm64 package served all four ports in %.1f s" % (time.monotonic() - start))
EOF
fi

[ "$(id -u)" -eq 0 ] || { echo "arm64-root.sh: needs root (debootstrap, binfmt_misc)" >&2; exit 1; }
version=$(sed -n 's/^project(varnel VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
deb=dist/varnel_${version}_arm64.deb
[ -f "$deb" ] || { echo "arm64-root.sh: no $deb (bash scripts/package.sh makes it)" >&2; exit 1; }
keep=()
if [ "${1:-}" = --keep ]; then
  keep=(--keep)
  shift
fi
exec bash scripts/fresh-root.sh --arch arm64 --no-setup "${keep[@]}" --add "$deb" \
  --apt "./$(basename "$deb") xvfb xauth openbox wmctrl x11-utils python3 iproute2" \
  "${1:-bookworm}" bash scripts/arm64-root.sh inside
