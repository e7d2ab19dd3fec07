#!/bin/sh
# Throughput of the README's recipes for several hosts, on the cluster of network
# namespaces that the cluster tests use (root only): PAGES different A4 pages at 300 dpi
# binarized by lumivane-batch on this machine, then through GNU parallel over ssh and a
# Slurm job array on 1, 2 and 3 hosts, always JOBS jobs at a time in all. The hosts share
# this machine's cores, so the ratios show each engine's overhead, not a speed-up.
#   sh bench/cluster-throughput.sh [PAGES [JOBS]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_BENCH_BUILD_DIR:-"$root/build-cluster-bench"}
pages=${1:-240}
jobs=${2:-6}
sh "$root/scripts/setup.sh" iproute2 openssh-server parallel rsync slurm-wlm munge
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target lumivane make_pages >/dev/null
LUMIVANE_BUILD=$build
LUMIVANE_SOURCE=$root
export LUMIVANE_BUILD LUMIVANE_SOURCE
work=$(mktemp -d "${TMPDIR:-/tmp}/lvc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM HUP
mkdir "$work/scans"
"$build/tests/make_pages" "$work/scans" "$pages" "$root/samples/page.png"

now() { date +%s.%N; }
# Prints "ENGINE HOSTS SECONDS" after checking that every page has its result.
report() {
  count=$(find "$1" -name '*.tif' | wc -l)
  [ "$count" -eq "$pages" ] || { echo "$2 on $3: $count results for $pages pages" >&2; exit 1; }
  echo "$2 $3 $(awk -v a="$4" -v b="$5" 'BEGIN { print b - a }')"
}

fresh_run() {
  rm -rf "$work/run"
  mkdir "$work/run"
  ln -s "$work/scans" "$work/run/scans"
}

fresh_run
start=$(now)
"$build/lumivane-batch" -j "$jobs" -o "$work/run/out" 31 0.2 "$work"/scans/*.png
report "$work/run/out" lumivane-batch 1 "$start" "$(now)" >"$work/times"

for hosts in 1 2 3; do
  (
    . "$root/tests/cluster/cluster.sh"
    cluster_require sshd parallel rsync slurmd
    cluster_start "$hosts"
    mkdir "$cluster/bin"
    ln -s "$build/lumivane" "$cluster/bin/lumivane"
    ln -s "$build/lumivane-batch" "$cluster/bin/lumivane-batch"
    cluster_path=$cluster/bin:/usr/bin:/bin
    cluster_sshd
    per_host=$((jobs / hosts))
    [ "$per_host" -ge 1 ] || per_host=1
    fresh_run
    index=1
    while [ "$index" -le "$hosts" ]; do
      echo "$per_host/lvc$index" >>"$work/run/hosts.txt"
      index=$((index + 1))
    done
    recipe parallel "$cluster/recipe.sh"
    start=$(now)
    (cd "$work/run" && HOME=$cluster PARALLEL_SSH="ssh -F $cluster/ssh_config" \
      sh "$cluster/recipe.sh" >/dev/null 2>&1)
    report "$work/run" "GNU-parallel" "$hosts" "$start" "$(now)" >>"$work/times"

    cluster_slurm "$per_host"
    fresh_run
    recipe binarize.sbatch "$work/run/binarize.sbatch"
    PATH=$cluster/bin:$PATH
    (cd "$work/run" && find "$PWD/scans/" -name '*.png' >files.txt &&
      split -l 20 -d -a 4 files.txt chunk.)
    tasks=$(ls "$work/run"/chunk.* | wc -l)
    start=$(now)
    job=$(cd "$work/run" && sbatch --parsable --cpus-per-task="$per_host" \
      --array=0-$((tasks - 1)) binarize.sbatch)
    wait_for 1200 "the array" sh -c "! squeue -h -j $job -o %T | grep -q ."
    report "$work/run/out" "Slurm" "$hosts" "$start" "$(now)" >>"$work/times"
  )
done

echo
echo "$pages pages of A4 at 300 dpi, $jobs jobs at a time in all, on $(nproc) processors:"
awk -v pages="$pages" '
  NR == 1 { base = pages / $3 }
  { rate = pages / $3; printf "%-15s %d host(s)  %7.2f pages/s  %5.2f of lumivane-batch\n", $1, $2, rate, rate / base }
' "$work/times"
