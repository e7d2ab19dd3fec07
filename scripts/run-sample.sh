#!/bin/sh
# Installs what building and running need, builds lumivane in Release and binarizes the
# sample page into ./filtered.tif. The tools stay in build/: lumivane, lumivane-batch (and
# lumivane-score once the tests or score-settings.sh have built it).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
sh "$root/scripts/setup.sh" build
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$root/build" --target lumivane -j "$(nproc)"
"$root/build/lumivane" "$root/samples/page.png" 61 0.5
echo "wrote $(pwd)/filtered.tif"
echo "the tool is $root/build/lumivane, beside it lumivane-batch; to run them by name:"
echo "  export PATH=\"$root/build:\$PATH\""
