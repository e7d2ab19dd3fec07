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
//               "outside: " and the error;
//   extra-page  the file read back holds one directory more than was written, a copy of the
//               first (a page that the check must count);
//   held-fsync  every fsync of a regular file waits until a signal ends the process, for 30 s
//               at most, then flushes (a save that is surely under way when a signal comes);
//   fifo-wait   every fsync of a regular file first waits until filtered.tif in the current
//               directory is a FIFO, for 30 s at most (one put there while the save is under
//               way: the name has become something that the save must not replace);
//   device-then-file  the first stat of filtered.tif, a regular file, reports a character
//               device instead (a device that a regular file replaced between a look at the
//               name and its opening);
//   tell-syncs  every fsync and rename goes on as ever, told on standard error as a line:
//               "fsync of a file", "fsync of the directory DEVICE:INODE", "rename".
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

// Sleeps until a signal's handler ends the process, or 30 s have gone by.
void HoldForASignal() {
  for (int tenth = 0; tenth < 300; ++tenth) usleep(100000);
}

// Waits until name is a FIFO, or 30 s have gone by.
void WaitForAFifo(const char* name) {
  struct stat info {};
  for (int hundredth = 0; hundredth < 3000; ++hundredth) {
    if (lstat(name, &info) == 0 && S_ISFIFO(info.st_mode)) return;
    usleep(10000);
  }
}

void Tell(const char* line) {
  if (write(STDERR_FILENO, line, std::strlen(line)) < 0) std::abort();
}

// A line on standard error for an fsync of fd: of a directory, which it names by device and
// inode, or of a file.
void TellSync(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) std::abort();
  if (!S_ISDIR(info.st_mode)) return Tell("fsync of a file\n");
  char line[96];
  std::snprintf(line, sizeof line, "fsync of the directory %ju:%ju\n",
                static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino));
  Tell(line);
}

// Appends to the little-endian TIFF in fd a copy of its first directory, as the last.
void AppendFirstPage(int fd) {
  std::uint32_t first = 0;
  if (pread(fd, &first, 4, 4) != 4) std::abort();
  // The place of the last directory's offset of the next, 0.
  off_t nextField = 4;
  std::uint32_t directory = first;
  while (directory != 0) {
    std::uint16_t entries = 0;
    if (pread(fd, &entries, 2, directory) != 2) std::abort();
    nextField = static_cast<off_t>(directory) + 2 + 12 * static_cast<off_t>(entries);
    if (pread(fd, &directory, 4, nextField) != 4) std::abort();
  }
  std::uint16_t entries = 0;
  if (pread(fd, &entries, 2, first) != 2) std::abort();
  const std::size_t size = 2 + 12 * static_cast<std::size_t>(entries) + 4;
  char copy[2 + 12 * 64 + 4];
  if (size > sizeof copy || pread(fd, copy, size, first) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  std::memset(copy + size - 4, 0, 4);
  struct stat info {};
  if (fstat(fd, &info) != 0) std::abort();
  const auto appended = static_cast<std::uint32_t>((info.st_size + 1) & ~off_t{1});  // a word
  if (pwrite(fd, copy, size, appended) != static_cast<ssize_t>(size) ||
      pwrite(fd, &appended, 4, nextField) != 4) {
    std::abort();
  }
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
  if (Fault("held-fsync") && RegularFile(fd, &size)) HoldForASignal();
  if (Fault("fifo-wait") && RegularFile(fd, &size)) WaitForAFifo("filtered.tif");
  if (Fault("tell-syncs")) TellSync(fd);
  return Next<int (*)(int)>("fsync")(fd);
}

int stat(const char* path, struct stat* info) {
  static bool looked = false;
  const int result = Next<int (*)(const char*, struct stat*)>("stat")(path, info);
  if (result == 0 && Fault("device-then-file") && !looked &&
      std::strcmp(path, "filtered.tif") == 0 && S_ISREG(info->st_mode)) {
    looked = true;
    info->st_mode = (info->st_mode & ~static_cast<mode_t>(S_IFMT)) | static_cast<mode_t>(S_IFCHR);
  }
  return result;
}

int rename(const char* from, const char* to) {
  if (Fault("tell-syncs")) Tell("rename\n");
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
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
  if (Fault("extra-page") && RegularFile(fd, &size)) AppendFirstPage(fd);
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
