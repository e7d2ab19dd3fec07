// Faults of the save, injected into the tool from outside: preloaded, this library stands in
// for the calls named below and does what LUMIVANE_SAVE_FAULT says.
//   fsync       every fsync of a regular file fails with EIO (a disk that lost the write);
//   slow-fsync  every fsync of a regular file waits a tenth of a second, then flushes (a slow
//               disk: the save stays under way long enough to be caught at it);
//   lost-tail   the file read back has lost the second half of what was written to it;
//   wrong-width the first directory read back gives the picture's width plus one;
//   tiff-error  libtiff reports an error while writing the page's strip (the tool's own
//               encoder coded it), or its first scan line (where libtiff codes the rows),
//               and writes it;
//   outside     as the result is read back, the run tries to read the file LUMIVANE_OUTSIDE
//               names, and says on standard error what became of it: "outside: read", or
//               "outside: " and the error.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Fault(const char* name) {
  const char* fault = std::getenv("LUMIVANE_SAVE_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool RegularFile(int fd, off_t* size) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = info.st_size;
  return true;
}

}  // namespace

extern "C" {

int fsync(int fd) {
  off_t size = 0;
  if (Fault("fsync") && RegularFile(fd, &size)) {
    errno = EIO;
    return -1;
  }
  if (Fault("slow-fsync") && RegularFile(fd, &size)) usleep(100000);
  return Next<int (*)(int)>("fsync")(fd);
}

// Adds one to the width in the first directory of the little-endian TIFF in fd.
void WidenFirstPage(int fd) {
  std::uint32_t directory = 0;
  std::uint16_t entries = 0;
  if (pread(fd, &directory, 4, 4) != 4 || pread(fd, &entries, 2, directory) != 2) std::abort();
  for (std::uint16_t i = 0; i < entries; ++i) {
    const off_t entry = static_cast<off_t>(directory) + 2 + 12 * static_cast<off_t>(i);
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    if (pread(fd, &tag, 2, entry) != 2 || pread(fd, &type, 2, entry + 2) != 2) std::abort();
    if (tag != TIFFTAG_IMAGEWIDTH) continue;
    const std::size_t size = type == TIFF_SHORT ? 2 : 4;
    std::uint32_t width = 0;
    if (pread(fd, &width, size, entry + 8) != static_cast<ssize_t>(size)) std::abort();
    ++width;
    if (pwrite(fd, &width, size, entry + 8) != static_cast<ssize_t>(size)) std::abort();
    return;
  }
  std::abort();
}

TIFF* TIFFFdOpen(int fd, const char* name, const char* mode) {
  off_t size = 0;
  if (Fault("lost-tail") && RegularFile(fd, &size) && ftruncate(fd, size / 2) != 0) std::abort();
  if (Fault("wrong-width") && RegularFile(fd, &size)) WidenFirstPage(fd);
  if (Fault("outside")) {
    const int outside = open(std::getenv("LUMIVANE_OUTSIDE"), O_RDONLY | O_CLOEXEC);
    std::fprintf(stderr, "outside: %s\n", outside >= 0 ? "read" : std::strerror(errno));
    if (outside >= 0) close(outside);
  }
  return Next<TIFF* (*)(int, const char*, const char*)>("TIFFFdOpen")(fd, name, mode);
}

tmsize_t TIFFWriteRawStrip(TIFF* tiff, std::uint32_t strip, void* data, tmsize_t size) {
  const tmsize_t written = Next<tmsize_t (*)(TIFF*, std::uint32_t, void*, tmsize_t)>(
      "TIFFWriteRawStrip")(tiff, strip, data, size);
  if (Fault("tiff-error") && strip == 0) TIFFError("TIFFWriteRawStrip", "injected fault");
  return written;
}

int TIFFWriteScanline(TIFF* tiff, void* buffer, std::uint32_t row, std::uint16_t sample) {
  const int written = Next<int (*)(TIFF*, void*, std::uint32_t, std::uint16_t)>(
      "TIFFWriteScanline")(tiff, buffer, row, sample);
  if (Fault("tiff-error") && row == 0) TIFFError("TIFFWriteScanline", "injected fault");
  return written;
}

}  // extern "C"
