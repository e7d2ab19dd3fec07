#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"

namespace {

// Why a file yields no format: the system's reason when it cannot be opened, otherwise
// that its content is no picture the library knows.
void ReportUnknownFormat(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "lumivane: cannot open %s: %s\n", path, std::strerror(errno));
    return;
  }
  close(fd);
  std::fprintf(stderr, "lumivane: %s: not a picture format that can be read\n", path);
}

}  // namespace

FIBITMAP* LoadInputImage(const char* path, int flags) {
  // The content decides; the name only when the content says nothing.
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN) {
    ReportUnknownFormat(path);
    return nullptr;
  }
  if (!FreeImage_FIFSupportsReading(format)) {
    const char* name = FreeImage_GetFormatFromFIF(format);
    std::fprintf(stderr, "lumivane: %s: %s pictures cannot be read\n", path,
                 name != nullptr ? name : "such");
    return nullptr;
  }
  FIBITMAP* picture = FreeImage_Load(format, path, flags);
  if (picture == nullptr) std::printf("File \"%s\" not found.\n", path);
  return picture;
}
