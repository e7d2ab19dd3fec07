#!/bin/sh
# The README's Slurm job array, run as written on three nodes: two tasks a node, spread
# over the nodes, every page binarized as lumivane alone does it, a bad page named in its
# task's output and its task failed with exit status 1; a node dies while its task runs,
# and after the array, rerunning the failed tasks leaves every page with exactly one
# correct result and nothing else in the output directory.
set -u
. "$(dirname "$0")/cluster.sh"
cluster_require slurmctld slurmd munged
cluster_start 3
cluster_slurm 8

run=$cluster/run
mkdir "$run" "$run/scans" "$cluster/expected"
# Six chunks of 117 pages: three tasks at once, one a node, three waiting.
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

# scontrol's view of every task of job $1: "TASK STATE EXIT NODE RESTARTS" lines.
tasks() {
  scontrol show job "$1" | tr ' ' '\n' | awk -F= '
    $1 == "ArrayTaskId" { task = $2 } $1 == "JobState" { state = $2 }
    $1 == "Restarts" { restarts = $2 } $1 == "ExitCode" { code = $2 }
    $1 == "NodeList" { print task, state, code, $2, restarts }' | sort -n
}

array_done() {
  ! timeout 5 squeue -h -j "$1" -o %T | grep -q .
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

job=$(cd "$run" && sh "$cluster/submit.sh" | sed -n 's/^Submitted batch job //p')
[ -n "$job" ] || cluster_fail "sbatch gave no job"
bad_chunk=$(cd "$run" && grep -l page-0650 chunk.*)
bad_task=$((1${bad_chunk#chunk.} - 10000))
# lvc2 dies as soon as a task runs there: beside slurmd, its slurmstepd and the script.
wait_for 60 "a task running on lvc2" sh -c "[ \$(ip netns pids lvc-$cluster_tag-h2 | wc -l) -gt 2 ]"
cluster_kill_host 2
wait_for 120 "the array to end" array_done "$job"
tasks "$job" >"$cluster/tasks"
cat "$cluster/tasks"
[ "$(wc -l <"$cluster/tasks")" -eq 6 ] || fail "not six tasks"
[ "$(awk '{print $4}' "$cluster/tasks" | sort -u | wc -l)" -gt 1 ] || fail "all tasks on one node"
awk '$2 == "NODE_FAIL" && $4 == "lvc2"' "$cluster/tasks" | grep -q . ||
  fail "no task failed with lvc2"
awk -v bad="$bad_task" '$1 != bad && $4 != "lvc2" && ($2 != "COMPLETED" || $3 != "0:0")' \
  "$cluster/tasks" | grep -q . && fail "a task on a living node without a bad page did not complete"
awk -v bad="$bad_task" '$1 == bad && $2 == "FAILED" && $3 == "1:0"' "$cluster/tasks" | grep -q . ||
  fail "the bad page's task did not fail with exit status 1"
grep -q "lumivane-batch: failed: $run/scans/page-0650.png: " "$run/slurm-${job}_$bad_task.out" ||
  fail "the bad page is not named in its task's output"

# The page mended, the failed tasks again, as the README says.
cp "$cluster/good-0650.png" "$run/scans/page-0650.png"
lumivane-batch -o "$cluster/expected" 31 0.2 "$run/scans/page-0650.png"
failed=$(awk '$2 != "COMPLETED" {print $1}' "$cluster/tasks" | paste -sd, -)
rerun=$(cd "$run" && sbatch --array="$failed" binarize.sbatch | sed -n 's/^Submitted batch job //p')
wait_for 60 "the rerun to end" array_done "$rerun"
tasks "$rerun" | awk '$2 != "COMPLETED"' | grep -q . && fail "the rerun failed: $(tasks "$rerun")"
check_results none
[ "$(ls -A "$run/out" | wc -l)" -eq 700 ] || fail "$(ls -A "$run/out" | wc -l) files in the output, not 700"

[ "$failures" -eq 0 ] || exit 1
echo "Slurm recipe: passed"
