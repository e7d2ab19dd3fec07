#!/bin/sh
# Throughput of the README's recipes for several hosts, on the cluster of network
# namespaces that the cluster tests use (root only). This machine's processors are split:
# a few for the head (GNU parallel, ssh, rsync, Slurm's commands), and P for each of 3
# hosts, disjoint, so that a host's capacity is its own. PAGES different A4 pages at
# 300 dpi are binarized by each recipe on 1, 2 and 3 hosts; efficiency = pages/s on N
# hosts / (N x pages/s of lumivane-batch alone on one host's processors). The machine is
# shared and noisy, so that capacity is measured side by side, just before the recipes
# run on N hosts: lumivane-batch alone on each of those hosts' processors at once, each
# on its share of the pages, their rates added. Set-up per page = what a page costs a host
# beyond its binarizing, in processor-seconds: P x (1/rate on one host - 1/rate alone).
#   sh bench/cluster-throughput.sh [PAGES [P]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_BENCH_BUILD_DIR:-"$root/build-cluster-bench"}
pages=${1:-480}
sh "$root/scripts/setup.sh" cluster
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target lumivane make_pages >/dev/null
LUMIVANE_BUILD=$build
LUMIVANE_SOURCE=$root
export LUMIVANE_BUILD LUMIVANE_SOURCE

. "$root/tests/cluster/cluster.sh"
cluster_require sshd parallel rsync slurmd slurmctld munged
work=$(mktemp -d "${TMPDIR:-/tmp}/lvc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

# The processors: a fifth for the head (one at least, from 4 on), the rest in three.
cluster_cpu_list >"$work/cpus"
count=$(wc -l <"$work/cpus")
head_count=$((count / 5))
[ "$head_count" -ge 1 ] || [ "$count" -lt 4 ] || head_count=1
per_host=${2:-$(((count - head_count) / 3))}
[ "$per_host" -ge 1 ] || per_host=1
host_list=$(tail -n +$((head_count + 1)) "$work/cpus" | paste -sd, -)
[ -n "$host_list" ] || host_list=$(paste -sd, - <"$work/cpus")
head_list=$(head -n "$head_count" "$work/cpus" | paste -sd, -)
[ -n "$head_list" ] || head_list=$host_list
[ $((per_host * 3)) -le $(($(echo "$host_list" | tr ',' '\n' | wc -l))) ] ||
  echo "bench: fewer than 3 x $per_host processors for the hosts: they share some" >&2

mkdir "$work/run" "$work/run/scans"
"$build/tests/make_pages" "$work/run/scans" "$pages" "$root/samples/page.png"

# Prints "ENGINE HOSTS SECONDS" after checking that every page has its result, and only
# that.
report() {
  count=$(find "$1" -maxdepth 1 -name '*.tif' | wc -l)
  hidden=$(find "$1" -maxdepth 1 -name '.lumivane-batch.*')
  [ "$count" -eq "$pages" ] && [ -z "$hidden" ] ||
    { echo "$2 on $3: $count results for $pages pages; $hidden" >&2; exit 1; }
  echo "$2 $3 $(awk -v a="$4" -v b="$5" 'BEGIN { print b - a }')"
}

# The run directory with the pages and nothing else.
fresh_run() {
  find "$work/run" -mindepth 1 -maxdepth 1 ! -name scans -exec rm -rf {} +
}

# lumivane-batch alone on the processors of hosts 1..$1 at once, each on every $1-th
# page: prints "alone N PAGES/S", the rates added.
alone() {
  fresh_run
  index=1
  while [ "$index" -le "$1" ]; do
    cpus=$(echo "$host_list" | tr ',' '\n' | sed -n "$(((index - 1) * per_host + 1)),$((index * per_host))p" | paste -sd, -)
    (cd "$work/run" && ls scans | awk -v n="$1" -v i="$index" 'NR % n == i % n { print "scans/" $0 }' |
      tr '\n' '\0' >"list$index" &&
      start=$(cluster_now) && xargs -0 taskset -c "$cpus" "$build/lumivane-batch" -o . 31 0.2 <"list$index" &&
      echo "$(tr -cd '\0' <"list$index" | wc -c) $start $(cluster_now)" >"rate$index") &
    index=$((index + 1))
  done
  wait
  cat "$work/run"/rate* | awk -v n="$1" '{ sum += $1 / ($3 - $2) } END { print "alone", n, sum }'
  [ "$(find "$work/run" -maxdepth 1 -name '*.tif' | wc -l)" -eq "$pages" ] ||
    { echo "lumivane-batch alone left pages without result" >&2; exit 1; }
}

# From here on, this script and what it starts keep to the head's processors (the
# batches alone are pinned to the hosts').
taskset -pc "$head_list" $$ >/dev/null
: >"$work/times"

for hosts in 1 2 3; do
  alone "$hosts" >>"$work/times"
  (
    CLUSTER_CPUS=$host_list
    cluster_start "$hosts" "$per_host"
    mkdir "$cluster/bin"
    ln -s "$build/lumivane" "$cluster/bin/lumivane"
    ln -s "$build/lumivane-batch" "$cluster/bin/lumivane-batch"
    cluster_path=$cluster/bin:/usr/bin:/bin
    cluster_sshd
    PATH=$cluster/bin:$PATH

    for engine in parallel parallel-shared; do
      fresh_run
      index=1
      while [ "$index" -le "$hosts" ]; do
        echo "2/lvc$index" >>"$work/run/hosts.txt"
        index=$((index + 1))
      done
      recipe "$engine" "$cluster/recipe.sh"
      start=$(cluster_now)
      (cd "$work/run" && HOME=$cluster PARALLEL_SSH="ssh -F $cluster/ssh_config" \
        sh "$cluster/recipe.sh" >/dev/null 2>"$cluster/err") || { cat "$cluster/err" >&2; exit 1; }
      rm -f "$work/run/hosts.txt" "$work/run/binarize.log"
      report "$work/run" "$engine" "$hosts" "$start" "$(cluster_now)" >>"$work/times"
    done

    cluster_slurm "$per_host"
    fresh_run
    recipe binarize.sbatch "$work/run/binarize.sbatch"
    sed -i "s/^#SBATCH --cpus-per-task=.*/#SBATCH --cpus-per-task=$per_host/" "$work/run/binarize.sbatch"
    recipe slurm "$cluster/submit.sh"
    start=$(cluster_now)
    job=$(cd "$work/run" && sh "$cluster/submit.sh" | sed -n 's/^Submitted batch job //p')
    wait_for 1200 "the array" sh -c "! squeue -h -j $job -o %T | grep -q ."
    end=$(cluster_now)
    (cd "$work/run" && rm -f files.txt chunk.* slurm-*.out binarize.sbatch)
    report "$work/run/out" slurm "$hosts" "$start" "$end" >>"$work/times"
  )
done

echo
echo "$pages pages of A4 at 300 dpi; hosts of $per_host processors each ($host_list), the head on $head_list:"
awk -v pages="$pages" -v p="$per_host" '
  $1 == "alone" { capacity = $3; base = $3 / $2; printf "%-16s %d host(s)  %7.2f pages/s  (%.2f a host)\n", "lumivane-batch", $2, $3, base; next }
  {
    rate = pages / $3
    printf "%-16s %d host(s)  %7.2f pages/s  efficiency %5.2f", $1, $2, rate, rate / capacity
    if ($2 == 1) printf "  set-up %.3f processor-s a page", p * (1 / rate - 1 / base)
    printf "\n"
  }
' "$work/times"
