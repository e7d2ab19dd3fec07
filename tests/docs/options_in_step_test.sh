#!/bin/sh
# The options of lumivane and lumivane-batch, as their --help names them, are the options
# that their man pages (the synopsis and the tags of OPTIONS) and the README's option lists
# (the table after "<!-- options: NAME -->") name, no more and no fewer: an option added to
# the tool or the batch, or dropped, fails here until all three say so.
#   sh options_in_step_test.sh SOURCE_DIR LUMIVANE LUMIVANE_BATCH
set -u
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/options-in-step.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0

# The option names in the text on standard input, one a line: a dash or two and a letter,
# at the start of a word, without a value (--dpi=N is --dpi); a long option that is the
# start of another (--meth, written for --method) is that one, shortened.
options() {
  grep -oE '(^|[^A-Za-z0-9_.-])--?[A-Za-z][A-Za-z-]*' | sed -e 's/^[^-]*//' -e 's/-*$//' |
    sort -u >"$scratch/names"
  while IFS= read -r name; do
    case $name in
      --*) grep -q -- "^$name." "$scratch/names" && continue ;;
    esac
    printf '%s\n' "$name"
  done <"$scratch/names"
}

# The man page's synopsis and the tags of its OPTIONS, as text.
man_options() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$1" | awk '
    /^\.SH/ { section = $2; next }
    section == "SYNOPSIS" { print }
    section == "OPTIONS" && tag { print; tag = 0 }
    section == "OPTIONS" && /^\.TP/ { tag = 1 }' | options
}

# The first column of the README's table after "<!-- options: $1 -->".
readme_options() {
  awk -v mark="<!-- options: $1 -->" '
    $0 == mark { inside = 1; next }
    inside && /^\|/ { split($0, cell, "|"); print cell[2]; next }
    inside { exit }' "$source_dir/README.md" | grep -v -e '^ *option *$' -e '^-*$' | options
}

# Compares the options of --help ($2) with those of a document ($3), named $4, for $1.
# $5 lists the names that the document gives and --help leaves out.
compare() {
  if [ ! -s "$3" ]; then
    echo "$4 names no option of $1" >&2
    failed=1
    return
  fi
  for name in $(comm -23 "$2" "$3"); do
    echo "$1 --help names $name, which $4 does not" >&2
    failed=1
  done
  for name in $(comm -13 "$2" "$3"); do
    case " $5 " in *" $name "*) continue ;; esac
    echo "$4 names $name, which $1 --help does not" >&2
    failed=1
  done
  for name in $5; do
    grep -qx -- "$name" "$3" || { echo "$4 does not name $name, which $1 takes" >&2; failed=1; }
    if grep -qx -- "$name" "$2"; then
      echo "$1 --help now names $name: take it out of this test's list of what it leaves out" >&2
      failed=1
    fi
  done
}

# Checks $1, whose binary is $2 and man page $3. $4: what --help leaves out.
check() {
  if ! "$2" --help >"$scratch/help.txt" 2>"$scratch/help.err"; then
    echo "$1 --help failed: $(cat "$scratch/help.err")" >&2
    failed=1
    return
  fi
  options <"$scratch/help.txt" >"$scratch/help"
  [ -s "$scratch/help" ] || { echo "$1 --help names no option" >&2; failed=1; return; }
  man_options "$3" >"$scratch/man"
  compare "$1" "$scratch/help" "$scratch/man" "$(basename "$3")" "$4"
  readme_options "$1" >"$scratch/readme"
  compare "$1" "$scratch/help" "$scratch/readme" "the README's option list" "$4"
}

# --grey, the other spelling of --gray, is taken by both and documented, but --help gives
# only --gray.
check lumivane "$2" "$source_dir/docs/lumivane.1.in" --grey
check lumivane-batch "$3" "$source_dir/batch/lumivane-batch.1.in" --grey
[ "$failed" -eq 0 ] && echo "the options of --help, the man pages and the README agree"
exit "$failed"
