#!/usr/bin/env bash
# Runs a command on a private virtual X display, optionally with a window
# manager: with-xvfb.sh [--wm] command [args...]
# The display is the first free one from :90 on; Xvfb (and openbox) are
# started for the command and stopped afterwards. The command's exit status
# is this script's.
set -euo pipefail

wm=0
if [ "${1:-}" = "--wm" ]; then
  wm=1
  shift
fi

for cmd in Xvfb xdpyinfo; do
  command -v "$cmd" >/dev/null || { echo "with-xvfb.sh: $cmd missing (run scripts/setup.sh)" >&2; exit 2; }
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Xvfb refuses a display whose lock file exists, so a taken number only
# costs one more try.
display=""
for n in $(seq 90 189); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 100); do
    if xdpyinfo -display ":$n" >/dev/null 2>&1; then display=":$n"; break; fi
    kill -0 "$xpid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$display" ]; then pids+=("$xpid"); break; fi
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
done
[ -n "$display" ] || { echo "with-xvfb.sh: no X display could be started" >&2; exit 2; }
export DISPLAY="$display"
unset WAYLAND_DISPLAY

if ((wm)); then
  openbox --sm-disable >/dev/null 2>&1 &
  pids=("$!" "${pids[@]}")
  # openbox has taken over once it names itself on the root window.
  for _ in $(seq 100); do
    wmctrl -m >/dev/null 2>&1 && break
    sleep 0.1
  done
  wmctrl -m >/dev/null 2>&1 || { echo "with-xvfb.sh: openbox did not start" >&2; exit 2; }
fi

set +e
"$@"
status=$?
set -e
exit "$status"
