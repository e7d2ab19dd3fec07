#!/bin/sh
# Throughput of docs/cluster.md's recipes for several hosts, on the cluster of network
# namespaces that the cluster tests use (root only), with a delay between the hosts.
#   sh bench/cluster-throughput.sh [PAGES [P]]
#   LVC_BENCH_HOSTS="1 3" LVC_BENCH_DELAYS="0 2 10" LVC_BENCH_RUNS=3 (the defaults: 3; 0 2 10; 3)
#   LVC_BENCH_RECIPES="parallel parallel-shared slurm" (the default: all three)
#   CLUSTER_DOC=FILE: the recipes from FILE, a changed copy of docs/cluster.md
# This machine's processors are split by how busy they are, measured first: the 3 x P least
# busy (P = 4 by default) for the hosts, P each, disjoint, so that a host's capacity is its
# own; then the head's (GNU parallel, ssh, tar, Slurm's commands) and the links' delays' (a
# VDE hub and a wirefilter for each host, in user space: this kernel has no netem), which
# share what is left when it is little. PAGES different A4 pages at 300 dpi are binarized
# by each recipe on HOSTS hosts with DELAY ms each way between each host and the bridge (a
# round trip from the head to a host takes 2 x DELAY more; 0 takes the same way
# undelayed), RUNS times. Efficiency = pages/s on N hosts / (N x pages/s of lumivane-batch
# alone on one host's processors); that capacity is measured just before each recipe's
# run, lumivane-batch alone on each of the N hosts' processors at once, each on its share
# of the pages, their rates added, because the machine is shared and noisy. Head processor
# time per page is what every process the recipe started on the head used (user and
# system), from a cpuacct cgroup, over the pages: it holds ssh's shared connections too,
# which leave the recipe's process tree (getrusage of its children would miss them). What
# ssh carries to the hosts at once is measured too, the bound of the recipe over ssh. Each
# figure is the median of the runs, with their range, beside the machine's load average.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUMIVANE_BENCH_BUILD_DIR:-"$root/build-cluster-bench"}
pages=${1:-960}
hosts_list=${LVC_BENCH_HOSTS:-3}
delays=${LVC_BENCH_DELAYS:-0 2 10}
runs=${LVC_BENCH_RUNS:-3}
recipes=${LVC_BENCH_RECIPES:-parallel parallel-shared slurm}
sh "$root/scripts/setup.sh" cluster
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j 8 --target lumivane make_pages >/dev/null
LUMIVANE_BUILD=$build
LUMIVANE_SOURCE=$root
export LUMIVANE_BUILD LUMIVANE_SOURCE

. "$root/tests/cluster/cluster.sh"
cluster_require sshd parallel tar slurmd slurmctld munged vde_switch wirefilter ping
work=$(mktemp -d "${TMPDIR:-/tmp}/lvc-bench.XXXXXX")
cgroups=/sys/fs/cgroup/cpuacct
cgroup=
trap 'rm -rf "$work"; [ -z "$cgroup" ] || rmdir "$cgroup" 2>/dev/null || :' EXIT
trap 'exit 130' INT TERM HUP

# The processors, least busy first: how busy each was over 2 s, from /proc/stat, before
# anything here started. The 3 x P least busy go to the hosts (P each, 4 by default), the
# next to the head (a third of what is left, one at least) and the rest to the links (each
# host's link on its share of them); where fewer than 3 are left for the links, they share
# the head's.
cluster_cpu_list >"$work/cpus"
count=$(wc -l <"$work/cpus")
busy() {
  awk '$1 ~ /^cpu[0-9]+$/ { print substr($1, 4), $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat
}
busy >"$work/stat0"
sleep 2
busy >"$work/stat1"
awk 'NR == FNR { allowed[$1] = 1; next } FILENAME ~ /stat0$/ { b[$1] = $2; i[$1] = $3; next }
  ($1 in allowed) { total = $2 - b[$1] + $3 - i[$1]; printf "%s %.2f\n", $1, (total > 0 ? ($2 - b[$1]) / total : 0) }' \
  "$work/cpus" "$work/stat0" "$work/stat1" | sort -k2,2n -k1,1n >"$work/ranked"
cut -d' ' -f1 "$work/ranked" >"$work/cpus"
per_host=${2:-4}
[ "$per_host" -ge 1 ] || per_host=1
rest=$((count - 3 * per_host))
head_count=$((rest / 3))
[ "$head_count" -ge 1 ] || head_count=1
host_list=$(head -n $((3 * per_host)) "$work/cpus" | paste -sd, -)
head_list=$(tail -n +$((3 * per_host + 1)) "$work/cpus" | head -n "$head_count" | paste -sd, -)
[ -n "$head_list" ] || head_list=$(tail -n "$head_count" "$work/cpus" | paste -sd, -)
tail -n +$((3 * per_host + head_count + 1)) "$work/cpus" >"$work/net"
net_count=$(wc -l <"$work/net")
net_cpus=
if [ "$net_count" -ge 3 ]; then
  share=$((net_count / 3))
  for index in 1 2 3; do
    net_cpus="$net_cpus $(sed -n "$(((index - 1) * share + 1)),$((index * share))p" "$work/net" | paste -sd, -)"
  done
else
  net_cpus=$(tail -n +$((3 * per_host + 1)) "$work/cpus" | paste -sd, -)
  [ -n "$net_cpus" ] || net_cpus=$head_list
  head_list=$net_cpus
  echo "bench: fewer than 3 processors left for the links' delays: they share the head's ($head_list)" >&2
fi
[ $((per_host * 3)) -le "$count" ] ||
  echo "bench: fewer than 3 x $per_host processors for the hosts: they share some" >&2
busy_list=$(head -n $((3 * per_host)) "$work/ranked" | awk '{ printf "%s%s:%d%%", (NR > 1 ? "," : ""), $1, $2 * 100 }')
echo "bench: hosts on the $((3 * per_host)) least busy processors (processor:busy over 2 s) $busy_list;" \
  "the head on $head_list, the links on$net_cpus" >&2

# The head's processor time, from a cgroup of its own, where this machine gives one.
mkdir "$cgroups/lvc-bench.${work##*.}" 2>/dev/null && cgroup=$cgroups/lvc-bench.${work##*.} ||
  echo "bench: no cpuacct cgroup here: the head's processor time is not measured" >&2

mkdir "$work/run" "$work/run/scans"
"$build/tests/make_pages" "$work/run/scans" "$pages" "$root/samples/page.png"
page_bytes=$(du -sb "$work/run/scans" | awk -v n="$pages" '{ printf "%.1f", $1 / n / 1e6 }')

# Checks that every page has its result, and only that, and that each is what
# lumivane-batch alone made.
check_results() {
  found=$(find "$1" -maxdepth 1 -name '*.tif' | wc -l)
  hidden=$(find "$1" -maxdepth 1 -name '.*' ! -name . ! -name '.binarize-chunk.*.lock' | head -n 3)
  [ "$found" -eq "$pages" ] && [ -z "$hidden" ] ||
    { echo "$2: $found results for $pages pages; $hidden" >&2; exit 1; }
  for result in "$work/expected"/*.tif; do
    cmp -s "$result" "$1/${result##*/}" || { echo "$2: ${result##*/} differs from lumivane-batch's" >&2; exit 1; }
  done
}

# The run directory with the pages and nothing else.
fresh_run() {
  find "$work/run" -mindepth 1 -maxdepth 1 ! -name scans -exec rm -rf {} +
}

# lumivane-batch alone on the processors of hosts 1..$1 at once, each on every $1-th
# page: prints the rates added.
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
  [ "$(find "$work/run" -maxdepth 1 -name '*.tif' | wc -l)" -eq "$pages" ] ||
    { echo "lumivane-batch alone left pages without result" >&2; exit 1; }
  if [ ! -d "$work/expected" ]; then
    mkdir "$work/expected"
    mv "$work/run"/*.tif "$work/expected/"
  fi
  cat "$work/run"/rate* | awk '{ sum += $1 / ($3 - $2) } END { print sum }'
}

# Runs $1 (a shell script) in the run directory as the head, in the cgroup; prints its
# head processor time in seconds, or "-".
as_head() {
  [ -z "$cgroup" ] || echo 0 >"$cgroup/cpuacct.usage"
  (cd "$work/run" && HOME=$cluster PATH=$cluster/head:$PATH PARALLEL_SSH="ssh -F $cluster/ssh_config" \
    sh -c '[ -z "$1" ] || echo $$ >"$1/cgroup.procs"; exec sh "$2"' sh "$cgroup" "$1" \
    >/dev/null 2>"$cluster/err") || { cat "$cluster/err" >&2; exit 1; }
  if [ -n "$cgroup" ]; then
    awk '{ printf "%.3f", $1 / 1e9 }' "$cgroup/cpuacct.usage"
  else
    echo -
  fi
}

# The ssh connections' masters go, so that the next recipe's ssh starts its own, in the
# head's cgroup.
close_connections() {
  index=1
  while [ "$index" -le "$cluster_hosts" ]; do
    timeout 5 ssh -F "$cluster/ssh_config" -O exit "lvc$index" 2>/dev/null || :
    index=$((index + 1))
  done
}

# From here on, this script and what it starts keep to the head's processors (the
# batches alone are pinned to the hosts', the delays to theirs).
taskset -pc "$head_list" $$ >/dev/null
: >"$work/times"

for hosts in $hosts_list; do
  for delay in $delays; do
    (
      CLUSTER_CPUS=$host_list
      CLUSTER_DELAY_CPUS=$net_cpus
      cluster_start "$hosts" "$per_host"
      mkdir "$cluster/bin" "$cluster/head"
      ln -s "$build/lumivane" "$cluster/bin/lumivane"
      ln -s "$build/lumivane-batch" "$cluster/bin/lumivane-batch"
      # ssh reads ~/.ssh/config from the password database's home: the recipes' ssh is
      # given the hosts' configuration, which has what docs/cluster.md says.
      printf '#!/bin/sh\nexec /usr/bin/ssh -F "%s/ssh_config" "$@"\n' "$cluster" >"$cluster/head/ssh"
      chmod +x "$cluster/head/ssh"
      cluster_path=$cluster/bin:/usr/bin:/bin
      cluster_sshd
      cluster_delay "$delay"
      cluster_slurm "$per_host"
      PATH=$cluster/bin:$PATH
      rtt=$(ping -c 5 -q "$cluster_net.11" | awk -F/ '/^rtt/ { print $5 }')
      # What ssh carries to the hosts at once, 200 MB to each, every link at its delay
      # on its processors: the most the pages can travel at over ssh.
      index=1
      senders=
      while [ "$index" -le "$hosts" ]; do
        (start=$(cluster_now) && head -c 200000000 /dev/zero | ssh -F "$cluster/ssh_config" "lvc$index" 'cat >/dev/null' &&
          echo "$start $(cluster_now)" >"$cluster/link$index") &
        senders="$senders $!"
        index=$((index + 1))
      done
      # shellcheck disable=SC2086 # one word a process
      wait $senders
      close_connections
      echo "link $hosts $delay $(cat "$cluster"/link* | awk '{ sum += 200 / ($2 - $1) } END { printf "%.0f", sum }')" >>"$work/times"
      run=1
      while [ "$run" -le "$runs" ]; do
        for engine in $recipes; do
          # The hosts' capacity on their processors, just before the recipe runs on them.
          load=$(cut -d' ' -f1 /proc/loadavg)
          capacity=$(alone "$hosts")
          echo "alone $hosts $delay $run $capacity $load $rtt" >>"$work/times"
          fresh_run
          index=1
          while [ "$index" -le "$hosts" ]; do
            echo "2/lvc$index" >>"$work/run/hosts.txt"
            index=$((index + 1))
          done
          close_connections
          if [ "$engine" = slurm ]; then
            recipe binarize.sbatch "$work/run/binarize.sbatch"
            recipe slurm "$cluster/recipe.sh"
            start=$(cluster_now)
            head_seconds=$(as_head "$cluster/recipe.sh")
            wait_for 1200 "the array" sh -c "! squeue -h -n lumivane -o %T | grep -q ."
            end=$(cluster_now)
            check_results "$work/run/out" "slurm at $delay ms, run $run"
          else
            recipe "$engine" "$cluster/recipe.sh"
            [ "$engine" = parallel ] && recipe binarize-chunk.sh "$work/run/binarize-chunk.sh"
            start=$(cluster_now)
            head_seconds=$(as_head "$cluster/recipe.sh")
            end=$(cluster_now)
            check_results "$work/run" "$engine at $delay ms, run $run"
          fi
          echo "$engine $hosts $delay $run $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $head_seconds $capacity" >>"$work/times"
        done
        run=$((run + 1))
      done
    )
  done
done

echo
echo "$pages pages of A4 at 300 dpi, $page_bytes MB each; hosts of $per_host processors each ($host_list),"
echo "the head on $head_list, the links' delays on$net_cpus; median of $runs runs [lowest-highest]:"
awk -v pages="$pages" -v processors="$count" -v bytes="$page_bytes" '
  function median(list, n,   i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    low = a[1]; high = a[n]
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "link" { links[$2, $3] = $4; next }
  $1 == "alone" { key = "lumivane-batch alone" SUBSEP $2 SUBSEP $3
    rate[key] = rate[key] " " $5 / $2; loads[$2, $3] = loads[$2, $3] " " $6; rtts[$2, $3] = $7 }
  $1 != "alone" { key = $1 SUBSEP $2 SUBSEP $3; r = pages / $5
    rate[key] = rate[key] " " r; eff[key] = eff[key] " " r / $7
    if ($6 != "-") cpu[key] = cpu[key] " " $6 / pages
    if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
  END {
    for (k in rate) if (k ~ /^lumivane-batch alone/) { split(k, p, SUBSEP); order[++n] = k }
    printf "%-22s %5s %6s %9s %22s %28s %32s\n", "recipe", "hosts", "delay", "rtt ms", "pages/s", "efficiency", "head processor-s a page"
    for (h = 1; h <= 100; h++) for (d = 0; d <= 1000; d++) for (i = 1; i <= n; i++) {
      split(order[i], p, SUBSEP)
      if (p[2] != h || p[3] != d) continue
      m = median(rate[order[i]]); line = sprintf("%-22s %5d %6s %9s %8.1f [%5.1f-%5.1f]", p[1], h, d " ms", rtts[h, d], m, low, high)
      if (order[i] in eff) { m = median(eff[order[i]]); line = line sprintf("   %13.2f [%4.2f-%4.2f]", m, low, high) }
      else line = line sprintf("   %24s", "")
      if (order[i] in cpu) { m = median(cpu[order[i]]); line = line sprintf("   %10.4f [%6.4f-%6.4f]", m, low, high) }
      print line
      if (p[1] ~ /^lumivane-batch/) { m = median(loads[h, d]); printf "%-22s %5d %6s   load average %.0f [%.0f-%.0f] on %d processors\n", "", h, d " ms", m, low, high, processors
        if ((h, d) in links) printf "%-22s %5d %6s   ssh carries %d MB/s to the %d hosts at once; their pages alone need %.0f MB/s\n", "", h, d " ms", links[h, d], h, median(rate[order[i]]) * h * bytes }
    }
  }
' "$work/times"
