#!/bin/sh
# Installs what building and running need, builds lumivane in Release and binarizes the
# sample page into ./filtered.tif. The tools stay in build/: lumivane, lumivane-batch (and
# lumivane-score once the tests or score-settings.sh have built it).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup.sh" build
echo "building $root/build/lumivane"
# The build's progress goes to a log, shown only when the build fails.
log=$(mktemp "${TMPDIR:-/tmp}/lumivane-build.XXXXXX")
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=OFF &&
  cmake --build "$root/build" --target lumivane -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run-sample: the build failed (its output above)" >&2
  exit 1
fi
"$root/build/lumivane" "$root/samples/page.png" 61 0.5
echo "wrote $(pwd)/filtered.tif"
echo "the tool is $root/build/lumivane, beside it lumivane-batch; to run them by name:"
echo "  export PATH=\"$root/build:\$PATH\""
