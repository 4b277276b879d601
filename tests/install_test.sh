#!/usr/bin/env bash
# Installs the build given as $1 into a scratch prefix and checks that the
# program, its desktop entry, its icon and its manual page land where a
# desktop and man look for them.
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
grep -qx 'Icon=varnel' "$entry" || { echo "the entry does not name the varnel icon"; exit 1; }
for icon in 16x16/apps/varnel.png 32x32/apps/varnel.png 48x48/apps/varnel.png \
            128x128/apps/varnel.png 256x256/apps/varnel.png scalable/apps/varnel.svg; do
  test -f "$prefix/share/icons/hicolor/$icon" || { echo "no share/icons/hicolor/$icon"; exit 1; }
done
page="$prefix/share/man/man1/varnel.1"
test -f "$page" || { echo "no share/man/man1/varnel.1"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -q "\"varnel $version\"" "$page" || { echo "the manual page does not carry version $version"; exit 1; }
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
