#!/bin/sh
# The README's GNU parallel recipe, run as written against three hosts with sshd: every
# page comes back identical to a run of lumivane alone, a bad page is named and counted,
# the hosts' working directories are removed; then a host dies mid-run, and running the
# same command again finishes exactly the pages that have no result.
set -u
. "$(dirname "$0")/cluster.sh"
cluster_require sshd parallel rsync ssh-keygen
cluster_start 3
mkdir "$cluster/bin"
ln -s "$LUMIVANE_BUILD/lumivane" "$cluster/bin/lumivane"
cluster_path=$cluster/bin:/usr/bin:/bin
cluster_sshd

run=$cluster/run
mkdir "$run" "$run/scans" "$cluster/expected" "$cluster/home"
"$MAKE_PAGES" "$run/scans" 16 400 300 || cluster_fail "cannot make the pages"
mv "$run/scans/page-0005.png" "$run/scans/page 0005.png"
mv "$run/scans/page-0006.png" "$run/scans/it's \$6.png"
echo "not a picture" >"$run/scans/bad.png"
# What lumivane alone makes of each page.
for page in "$run"/scans/*.png; do
  name=${page##*/}
  [ "$name" = bad.png ] && continue
  mkdir "$cluster/alone"
  (cd "$cluster/alone" && "$LUMIVANE_BUILD/lumivane" "$page" 31 0.2) ||
    cluster_fail "lumivane alone failed on $name"
  mv "$cluster/alone/filtered.tif" "$cluster/expected/${name%.png}.tif"
  rmdir "$cluster/alone"
done
pages=$(ls "$run/scans" | wc -l)
printf '2/lvc1\n2/lvc2\n2/lvc3\n' >"$run/hosts.txt"
recipe parallel "$cluster/recipe.sh"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The recipe in the run directory, in the background; $recipe_pid.
start_recipe() {
  (cd "$run" && HOME=$cluster/home PARALLEL_SSH="ssh -F $cluster/ssh_config" \
    exec sh "$cluster/recipe.sh" >"$cluster/out" 2>"$cluster/err") &
  recipe_pid=$!
  cluster_track "$recipe_pid"
}

# Waits for the recipe, at most two minutes; $recipe_status.
finish_recipe() {
  wait_for 120 "the recipe to finish" sh -c "! kill -0 $recipe_pid"
  wait "$recipe_pid"
  recipe_status=$?
}

# Every result in the run directory is the one lumivane alone makes, and none is missing
# but those of the pages named ($1: a newline-separated list of result names).
check_results() {
  expected_missing=$1
  for result in "$cluster"/expected/*.tif; do
    name=${result##*/}
    if [ -e "$run/$name" ]; then
      cmp -s "$result" "$run/$name" || fail "$name differs from lumivane's own result"
    elif ! printf '%s\n' "$expected_missing" | grep -qxF "$name"; then
      fail "$name is missing"
    fi
  done
  extra=$(cd "$run" && ls -A | grep -vxF -e scans -e hosts.txt -e binarize.log |
    while IFS= read -r name; do [ -e "$cluster/expected/$name" ] || echo "$name"; done)
  [ -z "$extra" ] || fail "files that are no result: $extra"
}

# Pages without a result, as names of results.
missing_results() {
  for page in "$run"/scans/*.png; do
    name=${page##*/}
    [ -e "$run/${name%.png}.tif" ] || echo "${name%.png}.tif"
  done
}

# The pages of the jobs in the job log from line $1 on, as names of results, sorted. The
# log holds each command as the shell reads it.
logged_pages() {
  tail -n +"$1" "$run/binarize.log" | awk -F'\t' '$1 != "Seq" {print $9}' |
    while IFS= read -r command; do
      eval "set -- ${command%% 31 0.2 && mv filtered.tif *}"
      name=${2##*/}
      echo "${name%.png}.tif"
    done | sort
}

# 1. The normal run.
start_recipe
finish_recipe
[ "$recipe_status" -eq 1 ] || fail "parallel exited $recipe_status, not 1 for one bad page"
grep -q 'File "scans/bad.png" not found.' "$cluster/out" || fail "the bad page is not named"
check_results bad.tif
[ "$(missing_results)" = bad.tif ] || fail "pages without result: $(missing_results)"
bad_status=$(awk -F'\t' '$9 ~ /bad.png/ {print $7}' "$run/binarize.log")
[ "$bad_status" = 1 ] || fail "the job log gives the bad page exit status '$bad_status'"
[ "$(logged_pages 1 | wc -l)" -eq "$pages" ] || fail "the job log lists $(logged_pages 1 | wc -l) jobs"
for index in 1 2 3; do
  left=$(find "$cluster/home$index" -mindepth 1)
  [ -z "$left" ] || fail "left on lvc$index: $left"
  grep -q "^Accepted publickey" "$cluster/log/sshd$index" || fail "nothing ran on lvc$index"
done

# 2. A host dies while it binarizes; the run goes on without it; the same command again
# finishes whatever has no result, each page once.
find "$run" -maxdepth 1 -name '*.tif' -delete
rm "$run/binarize.log"
start_recipe
# Beside its sshd, lvc2 runs a session: a transfer, a page or a result on its way back.
wait_for 60 "a job on lvc2" sh -c '[ "$(ip netns pids lvc-h2 | wc -l)" -gt 1 ]'
cluster_kill_host 2
finish_recipe
check_results "$(missing_results)"
first_lines=$(wc -l <"$run/binarize.log")
pending=$(missing_results | sort)
printf '%s\n' "$pending" | grep -qxF bad.tif || fail "the bad page has a result"
start_recipe
finish_recipe
[ "$recipe_status" -eq 1 ] || fail "the second run exited $recipe_status, not 1 for one bad page"
[ "$(logged_pages "$((first_lines + 1))")" = "$pending" ] ||
  fail "the second run did $(logged_pages "$((first_lines + 1))" | tr '\n' ' '), not $(printf '%s\n' "$pending" | tr '\n' ' ')"
check_results bad.tif
[ "$(missing_results)" = bad.tif ] || fail "pages without result after the second run: $(missing_results)"
echo "pages: $pages; after the host died: $(printf '%s\n' "$pending" | wc -l) left for the second run"

[ "$failures" -eq 0 ] || { head -c 3000 "$cluster/err" >&2; exit 1; }
echo "GNU parallel recipe: passed"
