#!/usr/bin/env bash
# Installs the build given as $1 into a scratch prefix and checks that the
# program and its desktop entry land where a desktop looks for them.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/varnel" || { echo "no bin/varnel"; exit 1; }
entry="$prefix/share/applications/varnel.desktop"
test -f "$entry" || { echo "no share/applications/varnel.desktop"; exit 1; }
desktop-file-validate "$entry"
grep -qx 'Exec=varnel' "$entry" || { echo "the entry does not start varnel"; exit 1; }
grep -qx 'Name=Varnel' "$entry" || { echo "the entry is not named Varnel"; exit 1; }
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
