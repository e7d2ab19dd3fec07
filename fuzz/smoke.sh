#!/bin/sh
# CI's short fuzzing run. Each target replays its seed corpus and every input kept in
# fuzz/crashes/, one at a time, then fuzzes for SECONDS (60 by default) from them. Every
# input that ends in a finding (crash, sanitizer report, leak, timeout, memory limit) is
# run again alone and its report's first stack read from the top: the finding is
# lumivane's when a frame in lumivane's sources comes before any frame in FreeImage.
#   sh fuzz/smoke.sh [SECONDS]
# Every finding fails the run: the file target runs the whole tool, whose decoder's crashes
# are the tool's to report (exit status 1), so a finding there is the tool's own.
# LUMIVANE_FUZZ_STRICT=0 lists FreeImage's findings without failing on them, for fuzzing a
# build whose decoder runs in-process.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LUMIVANE_FUZZ_DIR:-"$root/build-fuzz"}
seconds=${1:-60}
strict=${LUMIVANE_FUZZ_STRICT:-1}
sh "$root/fuzz/build.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
# The file target's private directories go here too.
export TMPDIR="$scratch"
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] || { echo "fuzz smoke: $symbolizer is missing (llvm-14)" >&2; exit 1; }
export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS=print_stacktrace=1
# The file target decodes pictures nobody checked: a single allocation past 512 MB, or a
# process past 3 GB, is a finding with the stack that asked for it.
limits="-rss_limit_mb=3072 -malloc_limit_mb=512 -timeout=30"

# Reads a sanitizer or libFuzzer report and prints whose finding it is: lumivane,
# FreeImage or unknown. Only the first stack counts (later ones say where memory was
# allocated or freed); frames of the C library, the sanitizers and libFuzzer say neither.
owner() {
  awk -v sources=" $root/" '
    /^ *#[0-9]+ / { inStack = 1
      if (index($0, sources) > 0) { who = "lumivane"; exit }
      if (index($0, "libfreeimage.so") > 0) { who = "FreeImage"; exit }
      next }
    inStack { exit }
    END { print who == "" ? "unknown" : who }'
}

# The file target is worth running only if the tool it runs decodes: a plain seed must give
# a result, as `lumivane input 31 0.2` does.
plain="$scratch/plain"
mkdir -p "$plain"
cp "$out/fuzz/seeds/file/PNG-8" "$plain/input"
if ! (cd "$plain" && LUMIVANE_FUZZ_TOOL=1 "$out/fuzz/file_fuzzer" input 31 0.2) ||
  [ ! -s "$plain/filtered.tif" ]; then
  echo "fuzz smoke: the file target's tool does not binarize a plain PNG" >&2
  exit 1
fi

failures=0
# Runs one input alone; on a finding, reports whose it is and counts it if it must fail.
# Sets clean to 1 when there was no finding.
check() {
  target=$1
  input=$2
  clean=0
  # shellcheck disable=SC2086 # one word per option
  if "$out/fuzz/${target}_fuzzer" $limits "$input" >"$scratch/report" 2>&1; then
    clean=1
    return 0
  fi
  who=$(owner <"$scratch/report")
  summary=$(grep -m 1 -E 'ERROR: |runtime error' "$scratch/report" || echo "exit status only")
  echo "fuzz smoke: $target: $(basename "$input"): $who: $summary"
  if [ "$who" != FreeImage ] || [ "$strict" = 1 ]; then
    failures=$((failures + 1))
    sed 's/^/  | /' "$scratch/report" | head -n 60
  fi
}

for target in kernel file; do
  corpus="$scratch/corpus-$target"
  artifacts="$scratch/artifacts-$target"
  mkdir -p "$corpus" "$artifacts"
  cp "$out/fuzz/seeds/$target/"* "$root/fuzz/crashes/"* "$corpus/"
  for input in "$corpus"/*; do check "$target" "$input"; done
  # shellcheck disable=SC2086 # one word per option
  "$out/fuzz/${target}_fuzzer" -max_total_time="$seconds" -fork=1 -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$artifacts/" $limits "$corpus" \
    >"$scratch/fuzz-$target.log" 2>&1 || true
  grep -q '^INFO: exiting: ' "$scratch/fuzz-$target.log" || {
    echo "fuzz smoke: the $target target did not run to its end:" >&2
    tail -n 30 "$scratch/fuzz-$target.log" >&2
    exit 1
  }
  runs=$(grep -o '^#[0-9]*' "$scratch/fuzz-$target.log" | tail -n 1)
  echo "fuzz smoke: $target: fuzzed ${seconds}s, ${runs#\#} runs, $(ls "$artifacts" | wc -l) findings"
  for input in "$artifacts"/*; do
    [ -e "$input" ] || continue
    check "$target" "$input"
    # A crash that does not come back alone is still a finding; a slow input that runs in
    # time alone was slow for the machine's load, not for what it holds.
    if [ "$clean" = 1 ]; then
      case $(basename "$input") in
        timeout-* | slow-unit-*)
          echo "fuzz smoke: $target: $(basename "$input") was slow only under load" ;;
        *)
          echo "fuzz smoke: $target: $(basename "$input") does not reproduce alone"
          failures=$((failures + 1)) ;;
      esac
    fi
  done
done
if [ "$failures" -ne 0 ]; then
  echo "fuzz smoke: $failures findings fail the run" >&2
  exit 1
fi
echo "fuzz smoke: nothing found in lumivane's own code"
