#!/bin/sh
# scripts/check-layers.sh on a copy of the layers, first as they are, then with one break
# planted at a time: each must fail, naming the file or folder at fault.
#   sh check_layers_test.sh SOURCE_DIR
set -eu
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-layers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0

# A fresh copy of the layers, then the break given as a shell command run in it.
check() {
  expected=$1
  break=$2
  rm -rf "$scratch/tree"
  mkdir "$scratch/tree"
  for folder in tool jail input output binarization imaging system; do
    cp -R "$source_dir/$folder" "$scratch/tree/"
  done
  (cd "$scratch/tree" && eval "$break")
  status=0
  sh "$source_dir/scripts/check-layers.sh" "$scratch/tree" >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  if [ -z "$expected" ]; then
    if [ "$status" -ne 0 ]; then
      echo "the layers as they are fail:" >&2
      cat "$scratch/err" >&2
      failed=$((failed + 1))
    fi
  elif [ "$status" -eq 0 ] || ! grep -qF -- "$expected" "$scratch/err"; then
    echo "passes, or fails without \"$expected\", after: $break" >&2
    cat "$scratch/err" >&2
    failed=$((failed + 1))
  fi
}

check "" ":"
check 'input/document.cpp: input/ includes "tool/run.h"' \
  "echo '#include \"tool/run.h\"' >>input/document.cpp"
check 'input/document.cpp: input/ includes "tool/run.h"' \
  "echo '#  include <tool/run.h>' >>input/document.cpp"
check 'system/machine.h: system/ includes "imaging/bitmap.h"' \
  "echo '#include \"imaging/bitmap.h\"' >>system/machine.h"
check 'binarization/sauvola/sauvola_threads.cpp: the kernel includes' \
  "echo '#include \"binarization/methods/methods.h\"' >>binarization/sauvola/sauvola_threads.cpp"
check 'output/g4_rows.cpp: includes "g4_rows.h", which names no folder' \
  "echo '#include \"g4_rows.h\"' >>output/g4_rows.cpp"
check 'jail/extra.hpp: neither .cpp nor .h' "echo '#include \"tool/run.h\"' >jail/extra.hpp"
check 'helpers/: holds sources' "mkdir helpers && echo '#include \"tool/run.h\"' >helpers/a.cpp"
check 'system/: the layer is missing' "rm -r system"
check 'imaging/: no include of the project' "for f in imaging/*; do sed -i '/#include \"/d' \$f; done"

[ "$failed" -eq 0 ] && echo "the layer check passes on the layers and fails on each break"
exit "$failed"
