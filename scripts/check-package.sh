#!/bin/sh
# Builds the .deb with CPack, unpacks it into a scratch root and runs the packaged tool and
# batch script on the sample page. Prints the package's dependencies.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_BUILD_DIR:-"$root/build"}
sh "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target lumivane
for page in "$root"/docs/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
done
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/lumivane_*.deb)
echo "built $package"
dpkg-deb --field "$package" Package Version Depends
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
dpkg -x "$package" "$scratch/root"
for file in usr/bin/lumivane usr/bin/lumivane-batch usr/share/man/man1/lumivane.1 \
  usr/share/man/man1/lumivane-batch.1; do
  [ -e "$scratch/root/$file" ] || { echo "missing from the package: $file" >&2; exit 1; }
done
mkdir "$scratch/run"
(cd "$scratch/run" && "$scratch/root/usr/bin/lumivane" "$root/samples/page.png" 31 0.2)
[ -s "$scratch/run/filtered.tif" ] || { echo "the packaged lumivane wrote nothing" >&2; exit 1; }
"$scratch/root/usr/bin/lumivane-batch" -o "$scratch/batch" 31 0.2 "$root/samples/page.png"
cmp "$scratch/run/filtered.tif" "$scratch/batch/page.tif"
echo "the packaged lumivane and lumivane-batch work on the sample page"
