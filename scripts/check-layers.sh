#!/bin/sh
# Checks that the product's includes point down its layers, never up nor sideways:
#   tool -> jail -> input -> output -> binarization -> imaging, system
# A folder's sources may include its own headers and those of the layers below it; imaging/
# and system/ include neither each other nor anything above. Inside binarization/, the kernel
# (sauvola/) includes nothing of the methods (methods/), which are built on it. batch/ and
# evaluation/ stand aside, as do the tests, benchmarks and fuzz targets.
#   sh scripts/check-layers.sh [ROOT]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The rank of a folder of the product: higher layers have higher ranks; empty for others.
rank() {
  case $1 in
    tool) echo 5 ;;
    jail) echo 4 ;;
    input) echo 3 ;;
    output) echo 2 ;;
    binarization) echo 1 ;;
    imaging | system) echo 0 ;;
    *) echo "" ;;
  esac
}

upward=0
for folder in tool jail input output binarization imaging system; do
  own=$(rank "$folder")
  for file in $(find "$folder" -name '*.cpp' -o -name '*.h' | sort); do
    # Every quoted include, by its path from the root.
    # shellcheck disable=SC2013 # include paths have no spaces
    for entry in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
      target=${entry%%/*}
      if [ "$target" = "$entry" ]; then
        echo "$file: includes \"$entry\", which names no folder" >&2
        upward=$((upward + 1))
        continue
      fi
      [ "$target" = "$folder" ] && {
        case $file:$entry in
          binarization/sauvola/*:binarization/methods/*)
            echo "$file: the kernel includes \"$entry\", of the methods built on it" >&2
            upward=$((upward + 1))
            ;;
        esac
        continue
      }
      theirs=$(rank "$target")
      if [ -z "$theirs" ] || [ "$theirs" -ge "$own" ]; then
        echo "$file: $folder/ includes \"$entry\", of a layer not below it" >&2
        upward=$((upward + 1))
      fi
    done
  done
done
if [ "$upward" -ne 0 ]; then
  echo "$upward includes run against the layers (tool, jail, input, output, binarization, then imaging and system)" >&2
  exit 1
fi
echo "layers: every include points down"
