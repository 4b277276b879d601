#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as .clang-format says,
# with clang-format 14 (Debian 12's): other major versions format the same
# configuration differently, so their verdict would not be this tree's.
#
#   bash scripts/check-format.sh         lists each file that differs, fails
#   bash scripts/check-format.sh --fix   formats those files in place
#
# Where clang-format 14 is not installed (Debian 13 offers 19), the check is
# skipped, says so, and passes.
set -euo pipefail
cd "$(dirname "$0")/.."

want=14
tool=""
for candidate in clang-format-$want clang-format; do
  if command -v "$candidate" >/dev/null &&
    "$candidate" --version | grep -Eq "clang-format version $want\."; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  have=$(clang-format --version 2>/dev/null | sed -n 's/.*clang-format version \([0-9.]*\).*/\1/p' || true)
  echo "check-format.sh: SKIPPED: clang-format $want is not installed" \
    "(${have:+this system has clang-format $have, which lays the code out differently; }the" \
    "check runs where clang-format $want is, as on Debian 12)"
  exit 0
fi

# The files git knows of, or in a copy without git every file of the tree,
# leaving out build output.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
    while IFS= read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find . -path './build*' -prune -o -path ./.git -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -type f -print | sed 's#^\./##' | sort)
fi

if [ "${1:-}" = --fix ]; then
  "$tool" -i --style=file "${files[@]}"
  echo "check-format.sh: formatted ${#files[@]} files with $tool"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if ((${#differ[@]})); then
  echo "check-format.sh: FAIL: ${#differ[@]} of ${#files[@]} C++ files differ from what $tool makes of them:" >&2
  for f in "${differ[@]}"; do
    diff -u --label "$f" --label "$f (formatted)" "$f" <("$tool" --style=file "$f") | head -n 40 >&2 || true
  done
  echo "Format them with: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format.sh: ${#files[@]} C++ files formatted as .clang-format says ($tool)"
