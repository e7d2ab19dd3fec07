// Fuzzes the whole path from a file: the bytes are written to a file, which is loaded as
// the tool loads its input, binarized and saved as the tool saves its result, all inside a
// private temporary directory. Run it under a memory cap (-rss_limit_mb, -malloc_limit_mb).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "binarization/binarization.h"
#include "driver/driver.h"

namespace {

std::string& Directory() {
  static std::string directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/lumivane-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern.data());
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

  const BitmapPtr picture(LoadInputImage(input.c_str(), 0));
  if (picture && FreeImage_GetImageType(picture.get()) == FIT_BITMAP &&
      FreeImage_GetBPP(picture.get()) == 8) {
    const BitmapPtr result(BinarizeSauvola(picture.get(), 31, 0.2));
    if (result) SaveOutputImage(result.get(), FIF_TIFF, output.c_str());
  }
  unlink(output.c_str());
  return 0;
}
