// Fuzzes the whole path from a file: the bytes are written to a file, which is loaded as
// the tool loads its input, binarized and saved as the tool saves its result, all inside a
// private temporary directory. Run it under a memory cap (-rss_limit_mb, -malloc_limit_mb).
// Built with LUMIVANE_FUZZ_JAILED it decodes as the tool does, in the confined decoder
// process, so that what is found is a crash of the tool itself and not of the library
// (whose coverage, in the short-lived decoder, the fuzzer then no longer sees).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "binarization/binarization.h"
#include "driver/decoder_jail.h"
#include "driver/driver.h"
#include "driver/input_file.h"

namespace {

std::string& Directory() {
  static std::string directory = [] {
    char pattern[] = "/tmp/lumivane-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    // The tool's messages are not what is being tested.
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    RegisterLibraryMessages();
    return std::string(made);
  }();
  return directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = Directory() + "/input";
  const std::string output = Directory() + "/filtered.tif";
  FILE* file = std::fopen(input.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

#if defined(LUMIVANE_FUZZ_JAILED)
  InputFile opened;
  int error = 0;
  if (opened.Open(input.c_str(), &error) != InputOpening::kOpened) std::abort();
  const DecodedPicture picture = DecodeInJail(opened, input.c_str(), 0, false);
#else
  const BitmapPtr picture(LoadInputImage(input.c_str(), 0));
#endif
  if (picture && FreeImage_GetImageType(picture.get()) == FIT_BITMAP &&
      FreeImage_GetBPP(picture.get()) == 8) {
    const BitmapPtr result(BinarizeSauvola(picture.get(), 31, 0.2));
    if (result) SaveOutputImage(result.get(), FIF_TIFF, output.c_str());
  }
  unlink(output.c_str());
  return 0;
}
