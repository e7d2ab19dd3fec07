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
echo "== The kernel alone by thread count =="
"$build/bench/thread_scaling" a4 a4-600 40000
"$build/bench/thread_scaling" pays

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
"$build/bench/make_page" "$root/samples/page.png" 2 "$work/page-600.png"
pages="$root/samples/page.png $work/page-600.png"
for megapixels in 1 4 16 64; do
  "$build/bench/make_page" "$root/samples/page.png" "${megapixels}mp" "$work/page-${megapixels}mp.png"
  pages="$pages $work/page-${megapixels}mp.png"
done
# LUMIVANE_BENCH_EARLIER, an earlier build's lumivane, is timed beside the tool and the floor.
for page in $pages; do
  for cpus in all 0,1; do
    echo
    echo "== Whole process on $(basename "$page") against the codecs alone, processors: $cpus =="
    pin=""
    [ "$cpus" = all ] || pin="taskset -c $cpus"
    # shellcheck disable=SC2086 # the earlier build's path is one word or none
    (cd "$work" && $pin "$build/bench/end_to_end" 11 "$build/lumivane" "$build/bench/io_floor" \
      "$page" 31 0.2 ${LUMIVANE_BENCH_EARLIER:-})
  done
done
# The tool flushes its result and the result's directory to the disk; the plain floor does
# not. The durable floor does, to show what of the small pages' distance that is.
for page in "$work/page-1mp.png" "$work/page-4mp.png" "$root/samples/page.png"; do
  echo
  echo "== Whole process on $(basename "$page") against the codecs alone, flushed as the tool's =="
  (cd "$work" && LUMIVANE_BENCH_DURABLE_FLOOR=1 "$build/bench/end_to_end" 21 "$build/lumivane" \
    "$build/bench/io_floor" "$page" 31 0.2)
done

echo
echo "== Peak memory on a TIFF of one page against 200 pages =="
(cd "$work" && "$build/bench/pages_memory" "$build/lumivane" 1 200)

echo
echo "== The decoder's jail: the whole process, jailed against decoding in process =="
(cd "$work" && "$build/bench/jail_cost" 30 "$build/lumivane" "$build/bench/lumivane_in_process" \
  "$root/samples/page.png" 31 0.2)
