#!/bin/sh
# Installs the build and test tools, builds everything in Release and runs the whole test
# suite. Extra arguments go to CMake; CC and CXX choose the compiler as usual.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_BUILD_DIR:-"$root/build"}
sh "$root/scripts/setup.sh" test
# The cluster tests (ctest -L cluster, as root) need servers (sshd, Slurm, munge): they are
# installed only when asked for with LUMIVANE_CLUSTER=1, and never left enabled or running.
# Without them, those tests skip.
[ "${LUMIVANE_CLUSTER:-}" != 1 ] || sh "$root/scripts/setup.sh" cluster
# Warnings fail the build in CI; a user's newer compiler may warn about more.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=ON \
  -DLUMIVANE_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build" && ctest --output-on-failure -j "$(nproc)"
