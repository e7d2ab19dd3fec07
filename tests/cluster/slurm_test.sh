#!/bin/sh
# The Slurm job array of docs/cluster.md, run as written on three nodes of a partition that
# also has a node that is never up, beside a second partition of the same nodes: one task a
# node, on every node at once, each with all its node's processors; every page binarized as
# lumivane alone does it; a bad page named in its task's output and its task failed with
# exit status 1; a node dies while its task runs. Then the recipe run again, the page
# mended, makes chunks of exactly the pages that have no result, none of the old ones, and
# leaves every page with exactly one correct result and nothing else in the output.
set -u
. "$(dirname "$0")/cluster.sh"
cluster_require slurmctld slurmd munged
cluster_start 3
cluster_slurm 8

run=$cluster/run
mkdir "$run" "$run/scans" "$cluster/expected"
# Three chunks of 234 pages, one a node.
"$MAKE_PAGES" "$run/scans" 700 400 300 || cluster_fail "cannot make the pages"
mv "$run/scans/page-0005.png" "$run/scans/page 0005.png"
cp "$run/scans/page-0650.png" "$cluster/good-0650.png"
echo "not a picture" >"$run/scans/page-0650.png"
(cd "$run/scans" && ls | grep -vxF page-0650.png | tr '\n' '\0' |
  xargs -0 "$LUMIVANE_BUILD/lumivane-batch" -j 8 -o "$cluster/expected" 31 0.2) ||
  cluster_fail "lumivane-batch failed on this machine"
recipe binarize.sbatch "$run/binarize.sbatch"
recipe slurm "$cluster/submit.sh"
export PATH="$LUMIVANE_BUILD:$PATH"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# scontrol's view of every task of job $1: "TASK STATE EXIT NODE RESTARTS CPUS" lines.
tasks() {
  scontrol show job "$1" | tr ' ' '\n' | awk -F= '
    $1 == "ArrayTaskId" { task = $2 } $1 == "JobState" { state = $2 }
    $1 == "Restarts" { restarts = $2 } $1 == "ExitCode" { code = $2 }
    $1 == "NodeList" { node = $2 } $1 == "NumCPUs" { print task, state, code, node, restarts, $2 }' |
    sort -n
}

array_done() {
  ! timeout 5 squeue -h -j "$1" -o %T | grep -q .
}

# The tasks of job $1 that run.
running() {
  [ "$(timeout 5 squeue -h -j "$1" -t RUNNING -o %N | sort -u | wc -l)" -eq "$2" ]
}

check_results() {
  for result in "$cluster"/expected/*.tif; do
    name=${result##*/}
    if [ -e "$run/out/$name" ]; then
      cmp -s "$result" "$run/out/$name" || fail "$name differs from lumivane's own result"
    elif [ "$name" != "$1" ]; then
      fail "$name is missing"
    fi
  done
  extra=$(ls "$run/out" | while IFS= read -r name; do
    [ -e "$cluster/expected/$name" ] || [ "$name" = "$1" ] || echo "$name"
  done)
  [ -z "$extra" ] || fail "files that are no result: $extra"
}

# Submits the recipe; $job, and $chunks, the directory of its chunks.
submit() {
  before=$(cd "$run" && ls -d chunks.* 2>/dev/null)
  job=$(cd "$run" && sh "$cluster/submit.sh" | sed -n 's/^Submitted batch job //p')
  [ -n "$job" ] || cluster_fail "sbatch gave no job"
  chunks=$(cd "$run" && ls -d chunks.* | grep -vxF -e "$before")
  [ "$(printf '%s\n' "$chunks" | wc -l)" -eq 1 ] || cluster_fail "not one new chunk directory: $chunks"
  chunks=$run/$chunks
}

submit
first_chunks=$chunks
[ "$(ls "$chunks" | wc -l)" -eq 3 ] || fail "$(ls "$chunks" | wc -l) chunks for three nodes that are up"
bad_chunk=$(grep -l page-0650 "$chunks"/chunk.*)
bad_task=$((1${bad_chunk##*/chunk.} - 10000))
# Every task at once, one a node; a node whose chunk has no bad page dies while its task
# runs.
wait_for 60 "a task on each node" running "$job" 3
dead=$(timeout 5 squeue -h -j "$job" -t RUNNING -o '%K %N' | awk -v bad="$bad_task" '$1 != bad { print $2 }' |
  head -n 1)
case $dead in lvc[1-3]) ;; *) cluster_fail "no running task without the bad page: $dead" ;; esac
cluster_kill_host "${dead#lvc}"
wait_for 120 "the array to end" array_done "$job"
tasks "$job" >"$cluster/tasks"
cat "$cluster/tasks"
[ "$(wc -l <"$cluster/tasks")" -eq 3 ] || fail "not three tasks"
[ "$(awk '{print $4}' "$cluster/tasks" | sort -u | wc -l)" -eq 3 ] || fail "not one task a node"
awk '$6 != 8' "$cluster/tasks" | grep -q . && fail "a task without all the processors of its node"
awk -v dead="$dead" '$2 == "NODE_FAIL" && $4 == dead' "$cluster/tasks" | grep -q . ||
  fail "no task failed with $dead"
awk -v bad="$bad_task" -v dead="$dead" '$1 != bad && $4 != dead && ($2 != "COMPLETED" || $3 != "0:0")' \
  "$cluster/tasks" | grep -q . && fail "a task on a living node without a bad page did not complete"
awk -v bad="$bad_task" '$1 == bad && $2 == "FAILED" && $3 == "1:0"' "$cluster/tasks" | grep -q . ||
  fail "the bad page's task did not fail with exit status 1"
grep -q "lumivane-batch: failed: $run/scans/page-0650.png: " "$run/slurm-${job}_$bad_task.out" ||
  fail "the bad page is not named in its task's output"

# The page mended, the same recipe again: chunks of the pages without a result only, on the
# two nodes left.
cp "$cluster/good-0650.png" "$run/scans/page-0650.png"
lumivane-batch -o "$cluster/expected" 31 0.2 "$run/scans/page-0650.png"
missing=$(cd "$run/scans" && for page in *.png; do
  [ -e "$run/out/${page%.png}.tif" ] || echo "$run/scans/$page"
done | sort)
submit
[ "$(cat "$chunks"/chunk.* | sort)" = "$missing" ] ||
  fail "the second run's chunks are not the $(printf '%s\n' "$missing" | wc -l) pages without a result"
[ "$(ls "$chunks" | wc -l)" -eq 2 ] || fail "$(ls "$chunks" | wc -l) chunks for the two nodes left"
[ "$(ls "$first_chunks" | wc -l)" -eq 3 ] || fail "the first run's chunks changed"
wait_for 60 "the second run to end" array_done "$job"
tasks "$job" | awk '$2 != "COMPLETED"' | grep -q . && fail "the second run failed: $(tasks "$job")"
check_results none
[ "$(ls -A "$run/out" | wc -l)" -eq 700 ] || fail "$(ls -A "$run/out" | wc -l) files in the output, not 700"

[ "$failures" -eq 0 ] || exit 1
echo "Slurm recipe: passed"
