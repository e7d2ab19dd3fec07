#!/bin/sh
# Builds the libFuzzer targets with Debian's clang into build-fuzz/, with their seed corpora.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LUMIVANE_FUZZ_DIR:-"$root/build-fuzz"}
sh "$root/scripts/setup.sh" clang libclang-rt-14-dev
mkdir -p "$out"
flags="-std=c++17 -O1 -g -ffp-contract=off -fno-omit-frame-pointer -I$root -I$root/tests"
fuzz="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
clang++ $flags $fuzz -o "$out/kernel_fuzzer" "$root/fuzz/kernel_fuzzer.cpp" \
  "$root/binarization/sauvola_kernel.cpp" "$root/binarization/sauvola_avx2.cpp" \
  "$root/tests/support/oracle.cpp"
clang++ $flags $fuzz -o "$out/file_fuzzer" "$root/fuzz/file_fuzzer.cpp" \
  "$root/binarization/sauvola_kernel.cpp" "$root/binarization/sauvola_avx2.cpp" \
  "$root/binarization/binarization.cpp" "$root/driver/input_loader.cpp" "$root/driver/input_file.cpp" \
  "$root/driver/output_writer.cpp" "$root/driver/library_messages.cpp" -lfreeimage -ltiff
# The same path with the decoder in its jail, as the tool runs it.
driver=""
for source in input_loader input_file output_writer library_messages decoder_jail decoder_channel \
  decoder_memory confinement sandbox; do
  driver="$driver $root/driver/$source.cpp"
done
# shellcheck disable=SC2086
clang++ $flags $fuzz -DLUMIVANE_FUZZ_JAILED -o "$out/jailed_file_fuzzer" "$root/fuzz/file_fuzzer.cpp" \
  "$root/binarization/sauvola_kernel.cpp" "$root/binarization/sauvola_avx2.cpp" \
  "$root/binarization/binarization.cpp" $driver -lfreeimage -ltiff -lseccomp
clang++ $flags -o "$out/make_seeds" "$root/fuzz/make_seeds.cpp" -lfreeimage
mkdir -p "$out/seeds/file" "$out/seeds/kernel" "$out/seeds/jailed_file"
"$out/make_seeds" "$out/seeds/file" "$out/seeds/kernel"
cp "$out/seeds/file/"* "$out/seeds/jailed_file/"
