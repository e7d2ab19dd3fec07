#!/bin/sh
# Runs one fuzz target for a given time, growing its corpus in build-fuzz/corpus/<target>.
#   sh fuzz/run.sh kernel|file SECONDS [WORKERS]
# Crashes are written to build-fuzz/crashes/<target>/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LUMIVANE_FUZZ_DIR:-"$root/build-fuzz"}
target=$1
seconds=$2
workers=${3:-1}
[ -x "$out/fuzz/${target}_fuzzer" ] || sh "$root/fuzz/build.sh"
mkdir -p "$out/corpus/$target" "$out/crashes/$target"
cp -n "$out/fuzz/seeds/$target/"* "$out/corpus/$target/" 2>/dev/null || true
limits=""
# The file target runs the whole tool on pictures nobody checked: cap what one input may
# take, above the time the tool's jailed decoder allows itself before it is stopped.
if [ "$target" = file ]; then limits="-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=60"; fi
# shellcheck disable=SC2086
"$out/fuzz/${target}_fuzzer" -max_total_time="$seconds" -fork="$workers" -ignore_crashes=1 \
  -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$out/crashes/$target/" $limits \
  "$out/corpus/$target"
