#!/bin/sh
# Builds and runs the benchmarks: the binarizer against the literal four-table design and
# its peers (installed here, never needed to build or test the tool), then the whole
# process against the I/O floor. Figures are ratios measured side by side in one run.
#   sh bench/run-benchmarks.sh [kernel_bench arguments...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_BENCH_BUILD_DIR:-"$root/build-bench"}
sh "$root/scripts/setup.sh" libbenchmark-dev libopencv-contrib-dev libleptonica-dev
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_BENCH=ON \
  -DLUMIVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

echo "== CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //') =="
"$build/bench/kernel_bench" --benchmark_min_time=0.2 --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=false "$@"

echo
echo "== Whole process on the sample A4 page (300 dpi) =="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
(cd "$work" && "$build/bench/end_to_end" 15 "$build/lumivane" "$build/bench/io_floor" \
  "$root/samples/page.png" 31 0.2)

echo
echo "== The decoder's jail: the whole process, jailed against decoding in process =="
(cd "$work" && "$build/bench/jail_cost" 30 "$build/lumivane" "$build/bench/lumivane_in_process" \
  "$root/samples/page.png" 31 0.2)
