#!/bin/sh
# Builds the .deb with CPack in build-package/, checks it with lintian (any error or
# warning fails), checks the man pages with groff, unpacks the package into a scratch root
# and runs the packaged tool and batch script on the sample page. Prints the package's
# dependencies.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_PACKAGE_BUILD_DIR:-"$root/build-package"}
sh "$root/scripts/setup.sh" package
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
for page in "$build"/man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
done
rm -f "$build"/lumivane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/lumivane_*.deb)
echo "built $package"
dpkg-deb --field "$package" Package Version Maintainer Depends

# Lintian prints one line for each finding, E: for errors and W: for warnings; it exits
# non-zero on errors only.
report=$(lintian --fail-on none "$package" 2>&1)
[ -z "$report" ] || echo "$report"
if echo "$report" | grep -q '^[EW]: '; then
  echo "lintian finds errors or warnings in $package" >&2
  exit 1
fi
echo "lintian: no error and no warning"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
dpkg -x "$package" "$scratch/root"
for file in usr/bin/lumivane usr/bin/lumivane-batch usr/bin/lumivane-score \
  usr/bin/lumivane-score-settings usr/share/man/man1/lumivane.1.gz \
  usr/share/man/man1/lumivane-batch.1.gz usr/share/man/man1/lumivane-score.1.gz \
  usr/share/man/man1/lumivane-score-settings.1.gz usr/share/doc/lumivane/copyright \
  usr/share/doc/lumivane/changelog.gz; do
  [ -e "$scratch/root/$file" ] || { echo "missing from the package: $file" >&2; exit 1; }
done
mkdir "$scratch/run"
(cd "$scratch/run" && "$scratch/root/usr/bin/lumivane" "$root/samples/page.png" 31 0.2)
[ -s "$scratch/run/filtered.tif" ] || { echo "the packaged lumivane wrote nothing" >&2; exit 1; }
"$scratch/root/usr/bin/lumivane-batch" -o "$scratch/batch" 31 0.2 "$root/samples/page.png"
cmp "$scratch/run/filtered.tif" "$scratch/batch/page.tif"
echo "the packaged lumivane and lumivane-batch work on the sample page"
"$scratch/root/usr/bin/lumivane-score" --version
"$scratch/root/usr/bin/lumivane-score-settings" -s 61 -k 0.5 "$root/samples/page.png" \
  "$root/samples/page-truth.png" > "$scratch/grid"
grep -q '^best F-measure: ' "$scratch/grid" ||
  { echo "the packaged lumivane-score-settings scored nothing" >&2; cat "$scratch/grid" >&2; exit 1; }
echo "the packaged lumivane-score and lumivane-score-settings score the sample page"
