#include "input/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "input/document.h"
#include "system/machine.h"

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kFirstCapacity = 1 << 20;

}  // namespace

InputOpening InputFile::Open(const char* path, int* error) {
  // Opening a FIFO waits for its writer, as any reader of it would.
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    *error = errno;
    return InputOpening::kCannotOpen;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    *error = errno;
    return InputOpening::kCannotOpen;
  }
  if (S_ISDIR(info.st_mode)) return InputOpening::kDirectory;
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    const off_t end = S_ISREG(info.st_mode) ? info.st_size : lseek(fd.get(), 0, SEEK_END);
    size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    buffer_.reset(new (std::nothrow) unsigned char[kBufferSize]);
    if (!buffer_) {
      *error = ENOMEM;
      return InputOpening::kCannotRead;
    }
    fd_ = std::move(fd);
    return InputOpening::kOpened;
  }
  // Anything else can be read only once, front to back: keep all of it.
  return ReadWhole(fd.get(), path, error);
}

InputOpening InputFile::ReadWhole(int fd, const char* path, int* error) {
  const double available = MemoryAvailableBytes();
  std::size_t capacity = 0;
  bool looked = false;
  for (;;) {
    if (!looked && size_ >= kFirstLookBytes) {
      looked = true;
      if (!FirstBytesMayBeAPicture(memory_.data(), static_cast<std::size_t>(size_), path)) {
        return InputOpening::kNoFormat;
      }
    }
    if (size_ == capacity) {
      if (capacity >= kMostReadWhole ||
          (available > 0 && static_cast<double>(capacity) >= available)) {
        // Full: only the end of the input may follow.
        char more = 0;
        ssize_t got;
        do {
          got = read(fd, &more, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 0) return InputOpening::kOpened;
        if (got < 0) {
          *error = errno;
          return InputOpening::kCannotRead;
        }
        return InputOpening::kTooLarge;
      }
      // Grown by remapping, so that the bytes read so far are never copied.
      const std::size_t grown = capacity == 0 ? kFirstCapacity : capacity * 2;
      void* data = capacity == 0 ? mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(memory_.data(), capacity, grown, MREMAP_MAYMOVE);
      if (data == MAP_FAILED) {
        *error = errno;
        return InputOpening::kCannotRead;
      }
      memory_.Release();
      memory_ = MemoryMapping(data, grown);
      capacity = grown;
    }
    const ssize_t got =
        read(fd, memory_.data() + size_, capacity - static_cast<std::size_t>(size_));
    if (got == 0) return InputOpening::kOpened;
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return InputOpening::kCannotRead;
    }
    size_ += static_cast<std::uint64_t>(got);
  }
}

std::size_t InputFile::Read(void* buffer, std::size_t size, std::size_t count) {
  if (size == 0 || count == 0) return 0;
  const std::size_t wanted = count > SIZE_MAX / size ? SIZE_MAX : size * count;
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  if (!fd_) {
    if (position_ < size_) {
      done = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, size_ - position_));
      std::memcpy(out, memory_.data() + position_, done);
    }
  } else {
    while (done < wanted) {
      const std::uint64_t at = position_ + done;
      if (at >= bufferStart_ && at < bufferStart_ + bufferLength_) {
        const std::size_t offset = static_cast<std::size_t>(at - bufferStart_);
        const std::size_t n = std::min(wanted - done, bufferLength_ - offset);
        std::memcpy(out + done, buffer_.get() + offset, n);
        done += n;
        continue;
      }
      // Large reads go straight to the caller; small ones through the buffer.
      const bool direct = wanted - done >= kBufferSize;
      unsigned char* target = direct ? out + done : buffer_.get();
      const std::size_t n = direct ? wanted - done : kBufferSize;
      ssize_t got;
      do {
        got = pread(fd_.get(), target, n, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) break;  // the end, or an error: a short read, as fread gives
      if (direct) {
        done += static_cast<std::size_t>(got);
      } else {
        bufferStart_ = at;
        bufferLength_ = static_cast<std::size_t>(got);
      }
    }
  }
  position_ += done;
  if (done < wanted) {
    ++shortReads_;
    if (done == 0) ++emptyReads_;
  }
  // What a short read did not fill is left as it was, as fread leaves it: the library's
  // decoders were written against fread, and some look at those bytes anyway.
  return done / size;
}

int InputFile::Seek(long offset, int origin) {
  std::int64_t base = 0;
  if (origin == SEEK_CUR) {
    base = static_cast<std::int64_t>(position_);
  } else if (origin == SEEK_END) {
    base = static_cast<std::int64_t>(size_);
  } else if (origin != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  if ((offset < 0 && base + offset < 0)) {
    errno = EINVAL;
    return -1;
  }
  position_ = static_cast<std::uint64_t>(base + offset);
  return 0;
}
