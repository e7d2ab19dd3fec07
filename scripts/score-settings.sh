#!/bin/sh
# lumivane-score-settings (installed name; scripts/score-settings.sh in the source tree):
# binarizes a page at every window size and weight of a grid and scores each result against
# the page's ground truth (black ink on white, the same size as the page) with
# lumivane-score, printing one table row per setting and the best setting by F-measure.
# Usage: score-settings.sh [-s "SIZES"] [-k "WEIGHTS"] [PAGE TRUTH] (installed, PAGE TRUTH)
# By default sizes 15 31 61 101 151 and weights 0.1 0.2 0.3 0.4 0.5 0.6, and in the source
# tree the sample page and its ground truth. In the source tree it runs the lumivane and
# lumivane-score of build/ (or $LUMIVANE_BUILD_DIR), building them there, without the
# tests, when they are missing; installed, the ones beside it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
version=@PROJECT_VERSION@
# Unconfigured, in the source tree: the project's own version.
case $version in
  @*) version=$(sed -n 's/^project(lumivane VERSION \([^ ]*\).*/\1/p' "$here/../CMakeLists.txt" 2>/dev/null) ;;
esac
sizes="15 31 61 101 151"
weights="0.1 0.2 0.3 0.4 0.5 0.6"
# In the source tree PAGE and TRUTH may be left out (the sample page and its truth);
# installed, they are required, and the usage says so.
root=""
if [ -f "$here/../CMakeLists.txt" ] && [ -d "$here/../evaluation" ]; then
  root=$(cd "$here/.." && pwd)
fi
pages="PAGE TRUTH"
[ -z "$root" ] || pages="[PAGE TRUTH]"
usage() {
  echo "usage: lumivane-score-settings [-s \"SIZES\"] [-k \"WEIGHTS\"] $pages" >&2
  exit 2
}
case ${1:-} in
  -h | --help)
    echo "usage: lumivane-score-settings [-s \"SIZES\"] [-k \"WEIGHTS\"] $pages"
    cat <<'HELP'
Binarizes PAGE with lumivane at every size and weight of the grid, scores each result
against TRUTH (black ink on white, the same size) with lumivane-score, and prints a
Markdown table, one row per setting, then the setting with the best F-measure.
  -s "SIZES"    window sizes, by default "15 31 61 101 151"
  -k "WEIGHTS"  weights, by default "0.1 0.2 0.3 0.4 0.5 0.6"
  -h, --help    print this help and exit
  -V, --version print the version and exit
HELP
    [ -z "$root" ] || echo "Without PAGE and TRUTH, the sample page of the source tree and its truth."
    echo "Exit status: 0 every setting scored, 1 a run or a score failed, 2 usage error."
    exit 0 ;;
  -V | --version) echo "lumivane-score-settings $version"; exit 0 ;;
esac
while getopts s:k: option; do
  case $option in
    s) sizes=$OPTARG ;;
    k) weights=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

if [ -n "$root" ] || [ -n "${LUMIVANE_BUILD_DIR:-}" ]; then
  build=${LUMIVANE_BUILD_DIR:-"$root/build"}
else
  build=$here  # installed: the tools beside this script
fi
case $# in
  0)
    [ -n "$root" ] || usage
    page=$root/samples/page.png; truth=$root/samples/page-truth.png ;;
  2) page=$1; truth=$2 ;;
  *) usage ;;
esac
for file in "$page" "$truth"; do
  [ -r "$file" ] || { echo "score-settings: cannot read $file" >&2; exit 1; }
done
# The runs happen in a scratch directory: name the files by absolute path.
page=$(cd "$(dirname "$page")" && pwd)/$(basename "$page")
truth=$(cd "$(dirname "$truth")" && pwd)/$(basename "$truth")

if [ ! -x "$build/lumivane" ] || [ ! -x "$build/lumivane-score" ]; then
  [ -n "$root" ] || { echo "score-settings: no lumivane and lumivane-score in $build" >&2; exit 1; }
  # Only the two tools: a fresh clone needs no test framework for this.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target lumivane lumivane-score -j "$(nproc)" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
echo "| size | weight | F-measure | precision | recall | PSNR (dB) | DRD |"
echo "|---|---|---|---|---|---|---|"
for size in $sizes; do
  for weight in $weights; do
    (cd "$work" && "$build/lumivane" "$page" "$size" "$weight") ||
      { echo "score-settings: lumivane failed on $page at $size $weight" >&2; exit 1; }
    "$build/lumivane-score" "$work/filtered.tif" "$truth" > "$work/scores" ||
      { echo "score-settings: cannot score the result of $size $weight" >&2; exit 1; }
    row=$(awk -F': ' -v size="$size" -v weight="$weight" '
      { value[$1] = $2 }
      END {
        printf "| %s | %s | %s | %s | %s | %s | %s |\n", size, weight, value["F-measure"],
          value["precision"], value["recall"], value["PSNR"], value["DRD"]
      }' "$work/scores")
    echo "$row"
    echo "$row" >> "$work/table"
  done
done
awk -F' *[|] *' '$4 != "n/a" && ($4 + 0 > best || !found) {
    best = $4 + 0; text = $4; size = $2; weight = $3; found = 1 }
  END { if (found) printf "\nbest F-measure: %s at size %s, weight %s\n", text, size, weight }' \
  "$work/table"
