#!/bin/sh
# Makes docs/before.png and docs/after.png for the README: the same part of the sample
# page before and after `lumivane page.png 31 0.2`, with its shadowed margin and the
# first paragraph. Needs a built lumivane (path as the first argument, by default
# build/lumivane) and ImageMagick from Debian.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(cd "$(dirname "${1:-$root/build/lumivane}")" && pwd)/$(basename "${1:-$root/build/lumivane}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
(cd "$work" && "$tool" "$root/samples/page.png" 31 0.2)
region=1500x1000+0+220
convert "$root/samples/page.png" -crop "$region" +repage -resize 50% \
  -define png:exclude-chunks=date,time "$root/docs/before.png"
convert "$work/filtered.tif" -crop "$region" +repage -resize 50% \
  -define png:exclude-chunks=date,time "$root/docs/after.png"
echo "wrote docs/before.png and docs/after.png"
