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
cd "$build"
# ctest names the tests it skipped but not why (a reason shows only with ctest -V): each
# one's reason follows the summary, taken from the run's log.
output=$(mktemp "${TMPDIR:-/tmp}/lumivane-ctest.XXXXXX")
trap 'rm -f "$output" "$output.status" "$output.skipped"' EXIT
{
  status=0
  ctest --output-on-failure -j "$(nproc)" || status=$?
  echo "$status" >"$output.status"
} | tee "$output"
status=$(cat "$output.status")
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$output" >"$output.skipped"
if [ -s "$output.skipped" ]; then
  echo "Why they were skipped:"
  # In the log, each test's output lies between "Output:" and "<end of output>". Its reason
  # is what GoogleTest prints after "Skipped", or a script's "skipped: ..." line, or else its
  # last line.
  awk -v list="$output.skipped" '
    BEGIN { while ((getline name < list) > 0) skipped[name] = 1 }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    $0 == "Output:" { getline; inside = 1; lines = 0; next }
    inside && $0 == "<end of output>" {
      inside = 0
      if (!(name in skipped)) next
      reason = ""; taking = 0; last = ""
      for (i = 1; i <= lines; i++) {
        line = text[i]
        if (line ~ /: Skipped$/) { taking = 1; continue }
        if (taking && line ~ /^\[  SKIPPED \]/) break
        if (taking && line != "") reason = reason (reason == "" ? "" : " ") line
        if (!taking && line ~ /^skipped: /) { sub(/^skipped: /, "", line); reason = line; break }
        if (line != "" && line !~ /^\[/) last = line
      }
      print "  " name ": " (reason != "" ? reason : last)
      next
    }
    inside { text[++lines] = $0 }' Testing/Temporary/LastTest.log
fi
exit "$status"
