#!/bin/sh
# Builds the libFuzzer targets with Debian's clang into build-fuzz/fuzz/, with their seed
# corpora in build-fuzz/fuzz/seeds/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LUMIVANE_FUZZ_DIR:-"$root/build-fuzz"}
sh "$root/scripts/setup.sh" fuzz
# Warnings fail the build in CI, as they do for the suites.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMIVANE_BUILD_FUZZ=ON -DLUMIVANE_BUILD_TESTS=OFF -DLUMIVANE_WERROR="$werror" >/dev/null
cmake --build "$out" -j "$(nproc)" --target kernel_fuzzer file_fuzzer fuzz_seeds
