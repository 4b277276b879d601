#!/usr/bin/env bash
# Makes docs/window.png, the picture of the main window in README.md: runs the
# built program on a virtual display with a window manager and captures the
# window with its frame.  scripts/screenshot.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -z "${DISPLAY:-}" ] || [ "${VARNEL_SCREENSHOT_INNER:-}" != 1 ]; then
  VARNEL_SCREENSHOT_INNER=1 exec bash scripts/with-xvfb.sh --wm bash "$0" "$build"
fi

"$build/varnel" 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
id=""
for _ in $(seq 300); do
  id=$(wmctrl -l | awk '$NF == "Varnel" { print $1; exit }')
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "screenshot.sh: the window did not appear" >&2; exit 1; }
sleep 1  # let the first frame be drawn
# The frame belongs to openbox's parent window of the program's.
frame=$(xwininfo -id "$id" -children | awk '/Parent window id:/ { print $4 }')
mkdir -p docs
import -window "$frame" docs/window.png
wmctrl -c Varnel
wait "$pid"
trap - EXIT
echo "wrote docs/window.png"
