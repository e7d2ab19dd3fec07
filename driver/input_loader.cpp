#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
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

// The most memory this process could ever get: the machine's memory and swap, or less
// where the address space is limited.
double AvailableBytes() {
  double bytes = 0;
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    bytes = (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
            static_cast<double>(info.mem_unit);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (bytes == 0 || static_cast<double>(limit.rlim_cur) < bytes)) {
    bytes = static_cast<double>(limit.rlim_cur);
  }
  return bytes;
}

// A damaged or crafted header can claim a picture far larger than the file, and the
// library allocates what it claims before it reads a pixel. Where the format can be read
// header first, a claim that no memory here could hold is refused before that. Returns
// false, after naming the cause, for such a claim.
bool ClaimedSizeFits(FREE_IMAGE_FORMAT format, const char* path, int flags) {
  if (!FreeImage_FIFSupportsNoPixels(format)) return true;
  FIBITMAP* header = nullptr;
  {
    const LibraryMessagesMuted muted;
    header = FreeImage_Load(format, path, flags | FIF_LOAD_NOPIXELS);
  }
  if (header == nullptr) return true;  // the full load will report what is wrong
  const unsigned width = FreeImage_GetWidth(header);
  const unsigned height = FreeImage_GetHeight(header);
  // Scan lines padded to 32 bits, in double: a claim can overflow any integer here.
  const double bytes =
      std::ceil(static_cast<double>(width) * FreeImage_GetBPP(header) / 32.0) * 4.0 * height;
  FreeImage_Unload(header);
  const double available = AvailableBytes();
  if (available == 0 || bytes <= available) return true;
  std::fprintf(stderr,
               "lumivane: %s: a picture of %u by %u pixels would need %.0f MB, more memory than "
               "there is\n",
               path, width, height, bytes / 1048576.0);
  return false;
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
  if (!ClaimedSizeFits(format, path, flags)) return nullptr;
  FIBITMAP* picture = FreeImage_Load(format, path, flags);
  if (picture == nullptr) std::printf("File \"%s\" not found.\n", path);
  return picture;
}
