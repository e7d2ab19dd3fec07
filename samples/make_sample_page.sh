#!/bin/sh
# Renders samples/page.png: an A4 page scanned at 300 dpi as a tired office scanner would
# see it. Text of several sizes on grey paper, light falling off towards one corner, a
# shadowed binding margin, sensor noise and a slightly soft focus. Also writes the page's
# ground truth, samples/page-truth.png: the clean text layer before the light, the shadow,
# the blur and the noise, black where it is darker than half-way grey, as a one-bit PNG.
# Usage: make_sample_page.sh [PAGE [TRUTH]]; TRUTH defaults to PAGE with -truth added to
# its name. Needs ImageMagick 6 (imagemagick) and the DejaVu fonts (fonts-dejavu-core),
# both from Debian.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/page.png"}
truth=${2:-"${out%.png}-truth.png"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

serif=DejaVu-Serif
sans=DejaVu-Sans
bold=DejaVu-Sans-Bold
mono=DejaVu-Sans-Mono

body='Scanned pages rarely arrive clean. The paper has yellowed, the lamp of the scanner lights one corner better than the other, and the binding of the book throws a soft shadow along the inner margin. A single global threshold cannot serve such a page: where the light is strong it keeps the faint strokes, where it is weak it floods the letters with black. A local threshold looks at the neighbourhood of every pixel instead, and asks how bright and how varied that neighbourhood is before it decides.'
body3='Sauvola thresholding compares each pixel with the mean of its window, lowered in proportion to how little the window varies. Inside a solid dark area larger than the window there is no variation left to see, and the inside of the area turns white while its rim stays black. Photographs and wide black bars therefore come out as outlines; choose a larger window when they must stay solid.'
body2='The window should be at least as tall as a line of text at the resolution of the scan. At three hundred dots per inch a line of ordinary body text is some forty to fifty pixels high, so a window of about thirty-one to sixty-one pixels is a sound start. A weight between one fifth and one half keeps the strokes whole while it lifts the stains and the grain of the paper.'
notes='Note 1. Figures in this paper were measured on a flatbed scanner at 300 dpi, 8-bit grey. Note 2. The archive copy keeps the original scan beside the bilevel version.'

convert -density 300 -size 2480x3508 xc:'gray(93%)' \
  -fill 'gray(12%)' \
  -font "$bold" -pointsize 19 -annotate +260+330 'Notes on the Restoration of Scanned Pages' \
  -font "$sans" -pointsize 11 -annotate +260+420 'Archive Department, Working Paper 7  -  December 2026' \
  -font "$bold" -pointsize 14 -annotate +260+580 '1. Why a page needs more than one threshold' \
  -font "$bold" -pointsize 14 -annotate +260+1190 '2. Choosing the window and the weight' \
  -font "$bold" -pointsize 14 -annotate +260+2490 '3. Large dark areas' \
  "$work/base.png"

convert -density 300 -background none -fill 'gray(15%)' -font "$serif" -pointsize 11 -size 1960x \
  caption:"$body" "$work/p1.png"
convert -density 300 -background none -fill 'gray(18%)' -font "$serif" -pointsize 11 -size 1960x \
  caption:"$body2" "$work/p2.png"
convert -density 300 -background none -fill 'gray(16%)' -font "$serif" -pointsize 11 -size 1960x \
  caption:"$body3" "$work/p3.png"
convert -density 300 -background none -fill 'gray(20%)' -font "$sans" -pointsize 8 -size 1960x \
  caption:"$notes" "$work/notes.png"
convert -density 300 -background none -fill 'gray(10%)' -font "$mono" -pointsize 10 \
  label:'lumivane page.png 31 0.2' "$work/code.png"
convert -density 300 -background none -fill 'gray(30%)' -font "$serif" -pointsize 12 \
  label:'Table 1.  Window sizes at common resolutions' "$work/caption.png"

# A small table, drawn as a ruled grid with text of its own size.
convert -density 300 -size 1500x420 xc:none -stroke 'gray(20%)' -strokewidth 3 -fill none \
  -draw 'rectangle 2,2 1497,417' -draw 'line 2,105 1497,105' \
  -draw 'line 2,210 1497,210' -draw 'line 2,315 1497,315' -draw 'line 600,2 600,417' \
  -stroke none -fill 'gray(15%)' -font "$sans" -pointsize 10 \
  -annotate +40+70 'Resolution' -annotate +640+70 'Suggested window' \
  -annotate +40+175 '200 dpi' -annotate +640+175 '21 to 41 pixels' \
  -annotate +40+280 '300 dpi' -annotate +640+280 '31 to 61 pixels' \
  -annotate +40+385 '600 dpi' -annotate +640+385 '61 to 121 pixels' \
  "$work/table.png"

convert "$work/base.png" \
  "$work/p1.png" -geometry +260+640 -composite \
  "$work/p2.png" -geometry +260+1250 -composite \
  "$work/code.png" -geometry +360+1680 -composite \
  "$work/caption.png" -geometry +260+1820 -composite \
  "$work/table.png" -geometry +260+1920 -composite \
  "$work/p3.png" -geometry +260+2550 -composite \
  "$work/notes.png" -geometry +260+3150 -composite \
  "$work/text.png"

convert "$work/text.png" -colorspace Gray -threshold 50% -type Bilevel \
  -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt,bKGD -units PixelsPerInch -density 300 \
  -define png:color-type=0 -define png:bit-depth=1 "$truth"

# Light falls off towards the lower right; the binding shadows the left margin.
convert -size 2480x3508 gradient:'gray(100%)-gray(60%)' \
  \( -size 2480x3508 radial-gradient:'gray(100%)-gray(75%)' \) -compose multiply -composite \
  "$work/light.png"
convert -size 3508x260 gradient:'gray(100%)-gray(35%)' -rotate 90 \
  -background white -gravity west -extent 2480x3508 "$work/shadow.png"

convert "$work/text.png" -blur 0x1.1 \
  "$work/light.png" -compose multiply -composite \
  "$work/shadow.png" -compose multiply -composite \
  -seed 20261222 -attenuate 0.6 +noise Gaussian \
  -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt,bKGD -colorspace Gray -depth 8 -units PixelsPerInch -density 300 \
  -define png:color-type=0 -define png:bit-depth=8 "$out"
echo "wrote $out and $truth"
