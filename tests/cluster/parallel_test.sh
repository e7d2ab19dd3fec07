#!/bin/sh
# The two GNU parallel recipes of docs/cluster.md, over ssh with one transfer each way a
# chunk and on a shared file system, each run as written against three hosts with sshd:
# every page comes back identical to lumivane-batch's own result, a bad page is named, every
# host works, the hosts' working directories are removed and so are the head's; over ssh,
# each chunk is one ssh session. Then a host dies mid-run, the run goes on without it, and
# running the same command again finishes exactly the pages that have no result.
set -u
. "$(dirname "$0")/cluster.sh"
cluster_require sshd parallel tar ssh-keygen
cluster_start 3
mkdir "$cluster/bin"
ln -s "$LUMIVANE_BUILD/lumivane" "$cluster/bin/lumivane"
# Each batch says on which host it ran: the hosts have their own names.
printf '#!/bin/sh\nhostname >>"%s/ran"\nexec "%s/lumivane-batch" "$@"\n' "$cluster" "$LUMIVANE_BUILD" \
  >"$cluster/bin/lumivane-batch"
chmod +x "$cluster/bin/lumivane-batch"
cluster_path=$cluster/bin:/usr/bin:/bin
cluster_sshd

run=$cluster/run
mkdir "$run" "$cluster/scans" "$cluster/expected" "$cluster/home" "$cluster/head"
# ssh reads ~/.ssh/config from the user's home in the password database, not from HOME:
# the recipes' ssh is given the hosts' configuration, which has what docs/cluster.md says.
printf '#!/bin/sh\nexec /usr/bin/ssh -F "%s/ssh_config" "$@"\n' "$cluster" >"$cluster/head/ssh"
chmod +x "$cluster/head/ssh"
# Enough pages for jobs of 20 on every host.
"$MAKE_PAGES" "$cluster/scans" 130 400 300 || cluster_fail "cannot make the pages"
mv "$cluster/scans/page-0005.png" "$cluster/scans/page 0005.png"
mv "$cluster/scans/page-0006.png" "$cluster/scans/it's \$6.png"
(cd "$cluster/scans" && "$LUMIVANE_BUILD/lumivane-batch" -o "$cluster/expected" 31 0.2 *.png) ||
  cluster_fail "lumivane-batch failed on this machine"
echo "not a picture" >"$cluster/scans/bad.png"
pages=$(ls "$cluster/scans" | wc -l)

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The recipe $engine in the run directory, in the background; $recipe_pid.
start_recipe() {
  (cd "$run" && HOME=$cluster/home PARALLEL_SSH="ssh -F $cluster/ssh_config" \
    PATH=$cluster/head:$PATH exec sh "$cluster/recipe.sh" >"$cluster/out" 2>"$cluster/err") &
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
  extra=$(cd "$run" && ls -A | grep -vxF -e scans -e hosts.txt -e binarize.log -e todo -e binarize-chunk.sh |
    grep -vx '\.binarize-chunk\.lvc[1-3]\.lock' |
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

# The pages of the jobs in the job log from line $1 on, as names of results, sorted, each
# once (a job that failed is tried again). The log holds each command as the shell reads
# it, the pages last: lumivane-batch -o . 31 0.2 PAGE..., sh binarize-chunk.sh SLOT PAGE...
logged_pages() {
  tail -n +"$1" "$run/binarize.log" | awk -F'\t' '$1 != "Seq" {print $9}' |
    while IFS= read -r command; do
      eval "set -- $command"
      for page in "$@"; do
        case $page in scans/*) name=${page##*/} && echo "${name%.png}.tif" ;; esac
      done
    done | sort -u
}

# The ssh sessions that the hosts' servers have started.
sessions() {
  cat "$cluster"/log/sshd? | grep -c 'Starting session:'
}

# A process of the recipe's on host $1: a transfer, a batch or the tool.
job_on_host() {
  for pid in $(cluster_pids "$1"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in tar | lumivane*) return 0 ;; esac
  done
  return 1
}

check_recipe() {
  engine=$1
  rm -rf "$run"
  mkdir "$run"
  cp -R "$cluster/scans" "$run/scans"
  printf '2/lvc1\n2/lvc2\n2/lvc3\n' >"$run/hosts.txt"
  recipe "$engine" "$cluster/recipe.sh"
  [ "$engine" = parallel ] && recipe binarize-chunk.sh "$run/binarize-chunk.sh"
  # What an earlier recipe's dead host kept on its own disk.
  find "$cluster"/home? -mindepth 1 -delete
  : >"$cluster/ran"
  sessions_before=$(sessions)

  # 1. The normal run.
  start_recipe
  finish_recipe
  if [ "$engine" = parallel ]; then
    chunks=$(awk -F'\t' '$1 != "Seq"' "$run/binarize.log" | wc -l)
    [ "$(($(sessions) - sessions_before))" -eq "$chunks" ] ||
      fail "$engine: $(($(sessions) - sessions_before)) ssh sessions for $chunks chunks"
  fi
  [ "$recipe_status" -eq 1 ] || fail "$engine: parallel exited $recipe_status, not 1 for one bad page"
  grep -q "lumivane-batch: failed: scans/bad.png: " "$cluster/err" ||
    fail "$engine: the bad page is not named"
  check_results bad.tif
  [ "$(missing_results)" = bad.tif ] || fail "$engine: pages without result: $(missing_results)"
  [ "$(logged_pages 1 | wc -l)" -eq "$pages" ] || fail "$engine: the job log lists $(logged_pages 1 | wc -l) pages"
  awk -F'\t' '$1 != "Seq" && $9 ~ /bad.png/ && $7 != 1' "$run/binarize.log" | grep -q . &&
    fail "$engine: the job log gives the bad page's job another exit status than 1"
  awk -F'\t' '$1 != "Seq" && $9 !~ /bad.png/ && $7 != 0' "$run/binarize.log" | grep -q . &&
    fail "$engine: a job without a bad page failed"
  for index in 1 2 3; do
    left=$(find "$cluster/home$index" -mindepth 1)
    [ -z "$left" ] || fail "$engine: left on lvc$index: $left"
    grep -qx "lvc$index" "$cluster/ran" || fail "$engine: nothing ran on lvc$index"
  done

  # 2. A host dies while it works; the run goes on without it; the same command again
  # finishes whatever has no result, each page once.
  find "$run" -maxdepth 1 -name '*.tif' -delete
  rm "$run/binarize.log"
  start_recipe
  wait_for 60 "a job on lvc2" job_on_host 2
  cluster_kill_host 2
  finish_recipe
  check_results "$(missing_results)"
  first_lines=$(wc -l <"$run/binarize.log")
  pending=$(missing_results | sort)
  printf '%s\n' "$pending" | grep -qxF bad.tif || fail "$engine: the bad page has a result"
  # The dead host is out of the list, as docs/cluster.md says.
  printf '2/lvc1\n2/lvc3\n' >"$run/hosts.txt"
  start_recipe
  finish_recipe
  [ "$recipe_status" -eq 1 ] || fail "$engine: the second run exited $recipe_status, not 1 for one bad page"
  [ "$(logged_pages "$((first_lines + 1))")" = "$pending" ] ||
    fail "$engine: the second run did $(logged_pages "$((first_lines + 1))" | tr '\n' ' '), not $(printf '%s\n' "$pending" | tr '\n' ' ')"
  check_results bad.tif
  [ "$(missing_results)" = bad.tif ] || fail "$engine: pages without result after the second run: $(missing_results)"
  echo "$engine: pages: $pages; after the host died: $(printf '%s\n' "$pending" | wc -l) left for the second run"
}

check_recipe parallel
# lvc2 again, for the second recipe.
cluster_sshd_host 2
check_recipe parallel-shared

[ "$failures" -eq 0 ] || { head -c 3000 "$cluster/err" >&2; exit 1; }
echo "GNU parallel recipes: passed"
