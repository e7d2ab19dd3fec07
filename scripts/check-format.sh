#!/bin/sh
# Checks that every C++ source follows .clang-format, printing what clang-format would
# change; with --fix, reformats them in place instead.
#   sh scripts/check-format.sh [--fix]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup.sh" format
cd "$root"
sources=$(find batch binarization evaluation imaging input jail output system tool tests fuzz bench samples -name '*.cpp' -o -name '*.h' | sort)
if [ "${1:-}" = --fix ]; then
  # shellcheck disable=SC2086 # file names have no spaces
  clang-format-14 -i $sources
  exit 0
fi
unformatted=0
for file in $sources; do
  if ! clang-format-14 "$file" | diff -u "$file" - >/dev/null; then
    clang-format-14 "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - || true
    unformatted=$((unformatted + 1))
  fi
done
if [ "$unformatted" -ne 0 ]; then
  echo "$unformatted files do not follow .clang-format: sh scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "format: every C++ source follows .clang-format"
