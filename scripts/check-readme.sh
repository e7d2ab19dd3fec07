#!/bin/sh
# Runs every command block of README.md and of docs/*.md that follows a line
# "<!-- checked recipe -->", each as written (sh, stopping at the first failing command) from
# the top of a fresh clone of this repository's last commit, and fails when any of them
# fails, or when none of the files marks a recipe.
#   sh scripts/check-readme.sh [--list] [FILE]...
# --list prints where each recipe is, and its commands, and runs none.
# The recipes install what they say they install, so run this as root or as a user who may
# use sudo, on a machine that may be changed (CI's). As root without sudo, "sudo" runs the
# command as it stands, as it would for root. What the recipes installed of lumivane itself
# (the package, the files of cmake --install) is removed afterwards, unless it was there
# before.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
list=
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
[ $# -gt 0 ] || set -- "$root/README.md" "$root"/docs/*.md
mark='<!-- checked recipe -->'

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-recipes.XXXXXX")
# Closed to other users (mktemp's 0700), as root's home is on Debian: the recipe that runs
# the whole suite does so from a clone there, where a test that runs the tool as another
# user must still pass, or skip with its reason.
chmod 700 "$scratch"
as_root=
[ "$(id -u)" -eq 0 ] || as_root=sudo
package_before=$(dpkg-query -W -f='${Status}' lumivane 2>/dev/null || true)
find /usr/local -xdev 2>/dev/null | sort >"$scratch/local-before"
# Removes what a recipe installed of lumivane that was not there before: the files that
# cmake --install put under /usr/local, and the package. So each recipe finds the machine
# as the one before it did.
uninstall() {
  for manifest in "$scratch"/clone/build*/install_manifest.txt; do
    [ -f "$manifest" ] || continue
    sort "$manifest" | comm -23 - "$scratch/local-before" | grep '^/usr/local/' |
      while IFS= read -r file; do $as_root rm -f -- "$file"; done
  done
  $as_root rmdir /usr/local/share/doc/lumivane 2>/dev/null || true
  case $package_before in
    *"install ok installed"*) ;;
    *) if dpkg-query -W -f='${Status}' lumivane 2>/dev/null | grep -q "install ok installed"; then
         $as_root dpkg -r lumivane >/dev/null
       fi ;;
  esac
}
cleanup() {
  status=$?
  uninstall || status=1
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Root has no need of sudo, and a minimal root has none.
if [ "$(id -u)" -eq 0 ] && ! command -v sudo >/dev/null 2>&1; then
  mkdir "$scratch/bin"
  printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
  chmod +x "$scratch/bin/sudo"
  PATH=$scratch/bin:$PATH
  export PATH
fi

# Each block into recipe.N, with where it is ("line L of FILE") in where.N, numbered on
# from one file to the next.
count=0
for file; do
  [ -f "$file" ] || { echo "check-readme: no file $file" >&2; exit 1; }
  case $file in "$root"/*) name=${file#"$root"/} ;; *) name=$file ;; esac
  count=$(awk -v mark="$mark" -v out="$scratch/recipe" -v count="$count" -v name="$name" '
    $0 == mark { marked = FNR; next }
    marked && /^```/ && !inside { inside = 1; count++
      print "line " marked " of " name > (out ".where." count); close(out ".where." count)
      printf "" > (out "." count); next }
    inside && /^```/ { inside = 0; marked = 0; close(out "." count); next }
    inside { print > (out "." count) }
    marked && !/^[[:space:]]*$/ && !inside { marked = 0 }
    END { print count }' "$file")
done
[ "$count" -gt 0 ] || { echo "check-readme: $* mark no recipe" >&2; exit 1; }
if [ -n "$list" ]; then
  number=1
  while [ "$number" -le "$count" ]; do
    echo "check-readme: the recipe at $(cat "$scratch/recipe.where.$number"):"
    sed 's/^/    /' "$scratch/recipe.$number"
    number=$((number + 1))
  done
  exit 0
fi

failed=0
number=1
while [ "$number" -le "$count" ]; do
  where=$(cat "$scratch/recipe.where.$number")
  git clone -q "$root" "$scratch/clone"
  started=$(date +%s)
  if (cd "$scratch/clone" && sh -e "$scratch/recipe.$number") >"$scratch/log" 2>&1; then
    echo "check-readme: the recipe at $where passed ($(($(date +%s) - started)) s)"
  else
    failed=$((failed + 1))
    echo "check-readme: the recipe at $where failed:" >&2
    sed 's/^/    /' "$scratch/recipe.$number" >&2
    echo "  the end of its output:" >&2
    tail -n 30 "$scratch/log" | sed 's/^/    /' >&2
  fi
  uninstall
  rm -rf "$scratch/clone"
  number=$((number + 1))
done
[ "$failed" -eq 0 ] || { echo "check-readme: $failed of $count recipes failed" >&2; exit 1; }
echo "check-readme: all $count recipes passed"
