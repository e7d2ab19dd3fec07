#!/bin/sh
# Checks that the product's includes point down its layers, never up nor sideways:
#   tool -> jail -> input -> output -> binarization -> imaging, system
# A folder's sources may include its own headers and those of the layers below it; imaging/
# and system/ include neither each other nor anything above. Inside binarization/, the kernel
# (sauvola/) includes nothing of the methods (methods/), which are built on it. batch/ and
# evaluation/ stand aside, as do the tests, benchmarks and fuzz targets.
#
# Every file of every layer is read, its includes in quotes and those in angle brackets that
# name a folder of the project alike. It fails, rather than pass on less than it should, on
# a file of a layer that is neither .cpp nor .h, on a layer without sources or includes, and
# on a folder of the root that holds C or C++ sources but is neither a layer nor set aside
# here (a build tree, which holds CMakeCache.txt, aside).
#   sh scripts/check-layers.sh [ROOT]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

layers="tool jail input output binarization imaging system"
aside="batch bench docs evaluation fuzz packaging samples scripts tests"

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

faults=0
fault() {
  echo "$1" >&2
  faults=$((faults + 1))
}

# Every folder of the root is a layer or set aside.
for path in */; do
  name=${path%/}
  case " $layers $aside " in *" $name "*) continue ;; esac
  [ -f "$name/CMakeCache.txt" ] && continue
  if [ -n "$(find "$name" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.cxx' -o -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.inc' \) |
    head -n 1)" ]; then
    fault "$name/: holds sources but is neither a layer ($layers) nor set aside ($aside)"
  fi
done

files=0
includes=0
for folder in $layers; do
  own=$(rank "$folder")
  if [ ! -d "$folder" ]; then
    fault "$folder/: the layer is missing"
    continue
  fi
  folderFiles=0
  folderIncludes=0
  for file in $(find "$folder" -type f | sort); do
    case $file in
      *.cpp | *.h) ;;
      *)
        fault "$file: neither .cpp nor .h, in a layer"
        continue
        ;;
    esac
    folderFiles=$((folderFiles + 1))
    # Every include in quotes, and every one in angle brackets whose first folder is one of
    # the root's, by its path from the root.
    # shellcheck disable=SC2013 # include paths have no spaces
    for entry in $(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' \
      -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\/[^>]*\)>.*/<\1/p' "$file"); do
      case $entry in
        "<"*)
          entry=${entry#<}
          [ -d "${entry%%/*}" ] || continue
          ;;
      esac
      folderIncludes=$((folderIncludes + 1))
      target=${entry%%/*}
      if [ "$target" = "$entry" ]; then
        fault "$file: includes \"$entry\", which names no folder"
        continue
      fi
      if [ "$target" = "$folder" ]; then
        case $file:$entry in
          binarization/sauvola/*:binarization/methods/*)
            fault "$file: the kernel includes \"$entry\", of the methods built on it"
            ;;
        esac
        continue
      fi
      theirs=$(rank "$target")
      if [ -z "$theirs" ] || [ "$theirs" -ge "$own" ]; then
        fault "$file: $folder/ includes \"$entry\", of a layer not below it"
      fi
    done
  done
  [ "$folderFiles" -gt 0 ] || fault "$folder/: no .cpp or .h file found"
  [ "$folderIncludes" -gt 0 ] || fault "$folder/: no include of the project's found"
  files=$((files + folderFiles))
  includes=$((includes + folderIncludes))
done
if [ "$faults" -ne 0 ]; then
  echo "$faults faults against the layers (tool, jail, input, output, binarization, then imaging and system)" >&2
  exit 1
fi
echo "layers: $includes includes of the project's in $files files, every one pointing down"
