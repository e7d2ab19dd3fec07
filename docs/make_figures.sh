#!/bin/sh
# Makes the figures of the README and docs/methods.md from the sample page: docs/before.png
# and docs/after.png, the same part of the page before and after `lumivane page.png 61 0.5`,
# with its shadowed margin and the first paragraph; and docs/settings.png, the shadowed
# margin and the start of the first paragraph at full resolution after three settings side
# by side. Needs a built lumivane (path as the first argument, by default build/lumivane),
# ImageMagick and the DejaVu fonts from Debian.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(cd "$(dirname "${1:-$root/build/lumivane}")" && pwd)/$(basename "${1:-$root/build/lumivane}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
png_options="-define png:exclude-chunks=date,time,tEXt,zTXt,iTXt,bKGD"

(cd "$work" && "$tool" "$root/samples/page.png" 61 0.5)
region=1500x1000+0+220
convert "$root/samples/page.png" -crop "$region" +repage -resize 50% \
  -define png:exclude-chunks=date,time "$root/docs/before.png"
convert "$work/filtered.tif" -crop "$region" +repage -resize 50% \
  -define png:exclude-chunks=date,time "$root/docs/after.png"

panels=""
for setting in "31 0.2" "31 0.5" "61 0.5"; do
  # shellcheck disable=SC2086 # the setting is the two arguments
  (cd "$work" && "$tool" "$root/samples/page.png" $setting)
  panel="$work/panel-$(echo "$setting" | tr ' .' '__').png"
  convert "$work/filtered.tif" -crop 600x400+0+600 +repage -colorspace Gray \
    -bordercolor 'gray(60%)' -border 1 -background white -gravity south -splice 0x50 \
    -font DejaVu-Sans -pointsize 26 -fill black -annotate +0+10 "lumivane page.png $setting" \
    -bordercolor white -border 10 "$panel"
  panels="$panels $panel"
done
# shellcheck disable=SC2086 # one word per panel
convert $panels +append -colorspace Gray $png_options "$root/docs/settings.png"
echo "wrote docs/before.png, docs/after.png and docs/settings.png"
