#!/bin/sh
# The cluster tests where they cannot make their hosts: without LUMIVANE_CLUSTER they skip
# (exit 77) within a second, the reason on their standard output; with LUMIVANE_CLUSTER=1,
# as in CI, they fail (exit 1) with the same reason. Tried for a user who is not root, and
# for a root who cannot make network namespaces (root in a user namespace of its own). The
# scripts are copied where any user can read them, since the clone may not be.
set -u
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lvc-skip.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM HUP
chmod 755 "$scratch"
cp "$here/cluster.sh" "$here/parallel_test.sh" "$here/slurm_test.sh" "$scratch/"
chmod 644 "$scratch"/*.sh

failures=0
checked=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# check WHO WRAPPER... : each cluster test through WRAPPER, with and without LUMIVANE_CLUSTER.
check() {
  who=$1
  shift
  for script in parallel_test.sh slurm_test.sh; do
    before=$failures
    started=$(date +%s%N)
    (cd "$scratch" && env -u LUMIVANE_CLUSTER "$@" sh "$scratch/$script") >"$scratch/out" 2>"$scratch/err"
    status=$?
    took=$((($(date +%s%N) - started) / 1000000))
    # The reason, without the run's random tag.
    reason=$(sed -n 's/^skipped: //p' "$scratch/out" | head -n 1 | sed 's/lvc-[0-9a-f]*-/lvc-TAG-/g')
    if [ "$status" -ne 77 ]; then
      fail "$script $who: exit status $status, not 77 (a skip): $(cat "$scratch/out" "$scratch/err")"
    elif [ -z "$reason" ]; then
      fail "$script $who: skipped without a reason on standard output"
    elif [ "$took" -gt 1000 ]; then
      fail "$script $who: took $took ms to skip"
    fi
    (cd "$scratch" && env LUMIVANE_CLUSTER=1 "$@" sh "$scratch/$script") >"$scratch/out" 2>"$scratch/err"
    status=$?
    if [ "$status" -ne 1 ]; then
      fail "$script $who with LUMIVANE_CLUSTER=1: exit status $status, not 1: $(cat "$scratch/out" "$scratch/err")"
    elif ! sed 's/lvc-[0-9a-f]*-/lvc-TAG-/g' "$scratch/out" |
      grep -qxF "FAILED: LUMIVANE_CLUSTER=1 asks for the cluster tests, and $reason"; then
      fail "$script $who with LUMIVANE_CLUSTER=1: not failed with the reason \"$reason\": $(cat "$scratch/out")"
    fi
    [ "$failures" -ne "$before" ] ||
      echo "$script $who: skips in $took ms ($reason); fails with LUMIVANE_CLUSTER=1"
    checked=$((checked + 1))
  done
}

# A user who is not root: this one, or, for root, nobody in a user namespace.
if [ "$(id -u)" -ne 0 ]; then
  check "as $(id -un)"
elif unshare --user true 2>/dev/null; then
  check "as a user who is not root" unshare --user
else
  echo "not tried as a user who is not root: this machine gives root no user namespace"
fi
# Root who cannot make network namespaces.
if unshare --user --map-root-user true 2>/dev/null; then
  check "as root without network namespaces" unshare --user --map-root-user
else
  echo "not tried as root without network namespaces: this machine gives no user namespace"
fi

[ "$failures" -eq 0 ] || exit 1
[ "$checked" -gt 0 ] || { echo "skipped: this machine gives no user namespace to try them in"; exit 77; }
echo "cluster tests' skips: passed ($checked)"
