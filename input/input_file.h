#ifndef LUMIVANE_INPUT_INPUT_FILE_H
#define LUMIVANE_INPUT_INPUT_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "system/owned_resources.h"

// How opening the input went.
enum class InputOpening {
  kOpened,
  kCannotOpen,  // open failed; the error says why
  kDirectory,   // the name is a directory
  kCannotRead,  // a pipe or device failed while it was read; the error says why
  kTooLarge,    // a pipe or device gave more than kMostReadWhole bytes, or than memory holds
  kNoFormat,    // a pipe or device whose first kFirstLookBytes are of no format, nor its name
};

// The most bytes that a pipe, FIFO, socket or character device may give: more than an
// uncompressed colour A3 page at 600 dpi (7016 by 9921 pixels, 209 MB). A larger picture is
// read from a file, in place.
constexpr std::size_t kMostReadWhole = std::size_t{256} << 20;

// The bytes of a pipe, FIFO, socket or character device after which, when they are of no
// picture format and the name gives none (FirstBytesMayBeAPicture), it is read no further:
// /dev/zero is refused at once. Every format that the library tells by its content is told
// within its first few hundred bytes.
constexpr std::size_t kFirstLookBytes = std::size_t{64} << 10;

// The input picture, opened once. A regular file (or block device) is read through the one
// descriptor opened for it; a pipe, FIFO, socket or character device is read whole, once,
// up to its end, into memory, and refused (kTooLarge) past kMostReadWhole bytes, or (kNoFormat)
// as soon as kFirstLookBytes of it are of no format that could be read. Reading follows
// fread, fseek and ftell exactly: a short read consumes what there was, a seek may pass the end but
// not the start.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens path for reading. *error holds errno for kCannotOpen and kCannotRead.
  InputOpening Open(const char* path, int* error);

  // Reads up to size * count bytes at the current position and returns how many whole items
  // of size bytes it read, as fread does: the part of buffer that the input did not fill is
  // left as it was.
  std::size_t Read(void* buffer, std::size_t size, std::size_t count);
  // Moves the position as fseek does (SEEK_SET, SEEK_CUR or SEEK_END); 0, or -1 when the
  // position would fall before the start.
  int Seek(long offset, int origin);
  long Tell() const { return static_cast<long>(position_); }

  // The input's size in bytes, as it was when opened.
  std::uint64_t size() const { return size_; }

  // The reads since the last ForgetShortReads (or the opening) that the input could not
  // fill wholly, and those of them that got nothing at all: a decoder that wanted bytes
  // past the end of the file, which some decoders take for the end of the picture.
  std::size_t shortReads() const { return shortReads_; }
  std::size_t emptyReads() const { return emptyReads_; }
  void ForgetShortReads() {
    shortReads_ = 0;
    emptyReads_ = 0;
  }
  // The descriptor of a file read in place, or -1 for input held in memory.
  int descriptor() const { return fd_.get(); }

 private:
  InputOpening ReadWhole(int fd, const char* path, int* error);

  UniqueFd fd_;
  MemoryMapping memory_;  // the bytes of a pipe or device, size_ of them used
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  // The file's bytes from bufferStart_, bufferLength_ of them, as read last.
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t bufferStart_ = 0;
  std::size_t bufferLength_ = 0;
  std::size_t shortReads_ = 0;
  std::size_t emptyReads_ = 0;
};

#endif
