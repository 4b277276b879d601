#!/usr/bin/env bash
# Copies the project's tree, without what building and packaging leave in it
# (build folders, dist/, the package build's output: what .gitignore names)
# and without .git, into DEST:
#
#   bash scripts/copy-tree.sh DEST
#
# In a git checkout with git at hand the files are the ones git knows of or
# does not ignore; anywhere else (a release tarball, a copy, no git) the
# patterns of the top .gitignore are left out.
set -euo pipefail
dest=${1:?usage: copy-tree.sh DEST}
cd "$(dirname "$0")/.."
mkdir -p "$dest"

if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
  [ "$(git rev-parse --show-toplevel)" = "$(pwd -P)" ]; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$dest" -xf -
  exit
fi

# .gitignore's patterns as tar's: one starting with / is taken from the top of
# the tree only, any other anywhere; a trailing / (a folder) is dropped.
anchored=(--exclude=./.git)
anywhere=()
while IFS= read -r line; do
  line=${line%/}
  case $line in
    '' | '#'* | '!'*) ;;
    /*) anchored+=("--exclude=.$line") ;;
    *) anywhere+=("--exclude=$line") ;;
  esac
done < <(sed 's/[[:space:]]*$//' .gitignore)
dest_abs=$(cd "$dest" && pwd -P)
tar --anchored "${anchored[@]}" --no-anchored "${anywhere[@]}" -cf - . | tar -C "$dest_abs" -xf -
