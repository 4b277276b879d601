#!/usr/bin/env bash
# Runs a command on a private virtual X display, optionally with a window
# manager: with-xvfb.sh [--wm] command [args...]
# Xvfb picks the display itself (-displayfd): the first number no other X
# server holds, taken atomically by its lock file, so that two of these
# started at once never share one display (the one whose server it is would
# take it away from the other when it ends). Xvfb (and openbox) are started
# for the command and stopped afterwards. The command's exit status is this
# script's.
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

# Xvfb writes the number of the display it took once it accepts clients.
number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$number" >/dev/null 2>&1 &
pids+=("$!")
display=""
for _ in $(seq 100); do
  if [ -s "$number" ]; then display=":$(tr -dc 0-9 <"$number")"; break; fi
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
rm -f "$number"
[ "$display" != ":" ] && [ -n "$display" ] && xdpyinfo -display "$display" >/dev/null 2>&1 ||
  { echo "with-xvfb.sh: no X display could be started" >&2; exit 2; }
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
