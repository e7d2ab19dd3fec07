#include "jail/protocol.h"

#include <FreeImage.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

bool SendRecord(int channel, RecordKind kind, const void* payload, std::size_t size, int fd,
                int flags) {
  if (size > kRecordPayloadMax) return false;
  std::uint32_t kindWord = static_cast<std::uint32_t>(kind);
  iovec parts[2] = {{&kindWord, sizeof kindWord}, {const_cast<void*>(payload), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    sent = sendmsg(channel, &message, MSG_NOSIGNAL | flags);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof kindWord + size);
}

ssize_t ReceiveRecord(int channel, RecordKind* kind, unsigned char* payload, std::size_t capacity,
                      UniqueFd* fd, int flags, int* descriptors) {
  std::uint32_t kindWord = 0;
  iovec parts[2] = {{&kindWord, sizeof kindWord}, {payload, capacity}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  // A peer that ended with records of ours unread resets the connection: the kernel says
  // so once, ahead of the records the peer sent before it ended, which are read after it.
  bool reset = false;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC | flags);
    if (got < 0 && errno == ECONNRESET && !reset) {
      reset = true;
      errno = EINTR;
    }
  } while (got < 0 && errno == EINTR);
  if (got == 0 || (got < 0 && errno == ECONNRESET)) return kChannelClosed;
  if (got < 0) return -1;
  // Every descriptor that came is owned here, the first kept, any others closed.
  fd->Reset();
  int count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t inHeader = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < inHeader; ++i) {
      ++count;
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
      if (!*fd) {
        fd->Reset(received);
      } else {
        close(received);
      }
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0 && !*fd) {
    // The kernel drops a descriptor that this process has no room for: say so, if that is
    // why, rather than blame the record.
    const int probe = fcntl(channel, F_DUPFD_CLOEXEC, 0);
    if (probe < 0 && errno == EMFILE) return -1;
    if (probe >= 0) close(probe);
  }
  if (descriptors != nullptr) *descriptors = count;
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      got < static_cast<ssize_t>(sizeof kindWord)) {
    errno = EPROTO;
    return -1;
  }
  *kind = static_cast<RecordKind>(kindWord);
  return got - static_cast<ssize_t>(sizeof kindWord);
}

namespace {

// The library pads each scan line to 4 bytes; a build aligning lines for vector code would
// pad to 16 at most. A wider pitch is a claim of memory the picture does not need.
constexpr std::uint64_t kMostLineAlignment = 16;

// The bits a pixel that the library gives a picture of the type: for a plain bitmap, the
// depth asked for where it is one the library makes, as any other it takes for 8. The lines
// the library then reads are those of that depth, not of what the record says.
bool DepthOfType(std::int32_t type, std::uint32_t bitsPerPixel) {
  switch (type) {
    case FIT_BITMAP:
      return bitsPerPixel == 1 || bitsPerPixel == 4 || bitsPerPixel == 8 || bitsPerPixel == 16 ||
             bitsPerPixel == 24 || bitsPerPixel == 32;
    case FIT_UINT16:
    case FIT_INT16:
      return bitsPerPixel == 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT:
      return bitsPerPixel == 32;
    case FIT_DOUBLE:
    case FIT_RGBA16:
      return bitsPerPixel == 64;
    case FIT_RGB16:
      return bitsPerPixel == 48;
    case FIT_RGBF:
      return bitsPerPixel == 96;
    case FIT_COMPLEX:
    case FIT_RGBAF:
      return bitsPerPixel == 128;
    default:
      return false;
  }
}

bool SensiblePicture(const PictureRecord& record, const ReceivedFiles& files,
                     const RecordExpectation& expected) {
  constexpr std::uint32_t kMaxSide = INT_MAX;
  const std::uint64_t line =
      (static_cast<std::uint64_t>(record.width) * record.bitsPerPixel + 7) / 8;
  const std::uint64_t widestPitch =
      (line + kMostLineAlignment - 1) / kMostLineAlignment * kMostLineAlignment;
  const bool described =
      DepthOfType(record.type, record.bitsPerPixel) && record.width > 0 && record.height > 0 &&
      record.width <= kMaxSide && record.height <= kMaxSide && record.pitch >= line &&
      record.pitch <= widestPitch && record.paletteSize <= 256 &&
      (record.resolution == kResolutionRecorded || record.resolution == kNoResolution) &&
      PixelBytes(record) <= expected.mostPixelBytes;
  const bool inOrder =
      record.page == expected.nextPage && (expected.pageCount == 0 || record.offset == 0);
  if (!described || !inOrder) return false;
  if (record.pixels == kPixelsInRecords) return files.count == 0;
  if (record.pixels != kPixelsInSentFile || files.count != 1 || !files.measured) return false;
  const unsigned seals = expected.pageCount == 0 ? kPictureSeals : kPageSeals;
  const std::uint64_t bytes = PixelBytes(record);
  return (files.seals & seals) == seals && record.offset <= UINT64_MAX - bytes &&
         files.size >= record.offset + bytes;
}

// A single picture is the whole answer; a page is, once it is the last.
void PictureCame(RecordExpectation* next) {
  ++next->nextPage;
  next->answered = next->pageCount == 0 || next->nextPage == next->pageCount;
}

StartedPicture Started(const PictureRecord& record, const ReceivedFiles& files) {
  StartedPicture started;
  started.type = record.type;
  started.width = record.width;
  started.height = record.height;
  started.bitsPerPixel = record.bitsPerPixel;
  started.pitch = record.pitch;
  started.offset = record.offset;
  started.device = files.device;
  started.inode = files.inode;
  return started;
}

std::uint32_t Word(const unsigned char* payload) {
  std::uint32_t word = 0;
  std::memcpy(&word, payload, sizeof word);
  return word;
}

// The records of a picture: kPictureStarted, kRowsFilled and kPicture, whose meaning is
// given and *next moved on; kNonsense, *next left anyhow, for what is not allowed.
RecordMeaning PictureMeaning(RecordKind kind, const unsigned char* payload, std::size_t size,
                             const ReceivedFiles& files, const RecordExpectation& expected,
                             RecordExpectation* next) {
  constexpr RecordMeaning nonsense = RecordMeaning::kNonsense;
  if (kind == RecordKind::kRowsFilled) {
    if (size != sizeof(std::uint32_t) || !expected.started) return nonsense;
    const std::uint32_t rows = Word(payload);
    if (rows <= expected.rowsFilled || rows > expected.startedPicture.height) return nonsense;
    next->rowsFilled = rows;
    return RecordMeaning::kRowsFilled;
  }
  if (size != sizeof(PictureRecord)) return nonsense;
  PictureRecord record;
  std::memcpy(&record, payload, sizeof record);
  if (!SensiblePicture(record, files, expected)) return nonsense;
  if (kind == RecordKind::kPictureStarted) {
    if (!expected.rowsAsked || expected.started || expected.pageCount != 0 ||
        record.pixels != kPixelsInSentFile) {
      return nonsense;
    }
    next->started = true;
    next->startedPicture = Started(record, files);
    next->rowsFilled = 0;
    return RecordMeaning::kPictureStarted;
  }
  if (expected.started) {
    // The picture whose rows were told, whole.
    if (record.pixels != kPixelsInSentFile ||
        !(Started(record, files) == expected.startedPicture)) {
      return nonsense;
    }
    next->started = false;
  }
  if (record.pixels == kPixelsInRecords) {
    next->pixelsLeft = PixelBytes(record);
    return RecordMeaning::kPictureInRecords;
  }
  PictureCame(next);
  return RecordMeaning::kPictureInFile;
}

}  // namespace

ReceivedFiles SealAndMeasure(int fd, int count, unsigned seals) {
  ReceivedFiles files;
  files.count = count;
  if (fd < 0) return files;
  // Refused where the decoder sealed the file first: what counts is the seals it has.
  fcntl(fd, F_ADD_SEALS, seals | F_SEAL_SEAL);
  const int held = fcntl(fd, F_GET_SEALS);
  struct stat info {};
  files.measured = held >= 0 && fstat(fd, &info) == 0 && info.st_size >= 0;
  if (files.measured) {
    files.seals = static_cast<unsigned>(held);
    files.size = static_cast<std::uint64_t>(info.st_size);
    files.device = static_cast<std::uint64_t>(info.st_dev);
    files.inode = static_cast<std::uint64_t>(info.st_ino);
  }
  return files;
}

std::uint64_t PixelBytes(const PictureRecord& record) {
  return static_cast<std::uint64_t>(record.pitch) * record.height;
}

ValidatedRecord ValidateRecord(RecordKind kind, const unsigned char* payload, std::size_t size,
                               const ReceivedFiles& files, const RecordExpectation& expected) {
  ValidatedRecord checked;
  checked.next = expected;
  RecordExpectation& next = checked.next;
  const auto meaning = [&](RecordMeaning what) {
    checked.meaning = what;
    return checked;
  };
  const ValidatedRecord nonsense{RecordMeaning::kNonsense, expected};
  if (expected.answered || size > kRecordPayloadMax) return nonsense;
  // Between an inline picture's record and its last pixels, only pixels.
  if (expected.pixelsLeft > 0) {
    if (kind != RecordKind::kPixels || files.count != 0 || size == 0 ||
        size > expected.pixelsLeft) {
      return nonsense;
    }
    next.pixelsLeft -= size;
    if (next.pixelsLeft == 0) PictureCame(&next);
    return meaning(RecordMeaning::kPixels);
  }
  // Only a picture comes with a file.
  if (files.count != 0 && kind != RecordKind::kPicture && kind != RecordKind::kPictureStarted) {
    return nonsense;
  }
  switch (kind) {
    case RecordKind::kOutput:
    case RecordKind::kError:
      return meaning(RecordMeaning::kText);
    case RecordKind::kClaim: {
      if (size != sizeof(ClaimRecord) || expected.started) return nonsense;
      ClaimRecord claim;
      std::memcpy(&claim, payload, sizeof claim);
      // The components raise the decoder's budget of memory: only a JPEG has any.
      if (claim.bufferedComponents > expected.mostBufferedComponents) return nonsense;
      return meaning(RecordMeaning::kClaim);
    }
    case RecordKind::kForbiddenCall:
      return size == sizeof(std::int32_t) ? meaning(RecordMeaning::kForbiddenCall) : nonsense;
    case RecordKind::kOutOfMemory:
      return size == 0 ? meaning(RecordMeaning::kOutOfMemory) : nonsense;
    case RecordKind::kNoPicture:
      if (size != 0 || expected.pageCount != 0) return nonsense;
      next.answered = true;
      next.started = false;
      return meaning(RecordMeaning::kNoPicture);
    case RecordKind::kPictureStarted:
    case RecordKind::kRowsFilled:
    case RecordKind::kPicture: {
      const RecordMeaning what = PictureMeaning(kind, payload, size, files, expected, &next);
      return what == RecordMeaning::kNonsense ? nonsense : meaning(what);
    }
    case RecordKind::kPages: {
      if (size != sizeof(std::uint32_t) || expected.pageCount != 0 || expected.nextPage != 0 ||
          expected.started) {
        return nonsense;
      }
      const std::uint32_t count = Word(payload);
      if (count < 2 || count > INT_MAX) return nonsense;
      next.pageCount = count;
      return meaning(RecordMeaning::kPages);
    }
    case RecordKind::kPageFailed:
      if (size != sizeof(std::uint32_t) || expected.pageCount == 0 ||
          Word(payload) != expected.nextPage) {
        return nonsense;
      }
      // The walk ends at a page that cannot be decoded.
      next.answered = true;
      return meaning(RecordMeaning::kPageFailed);
    default:
      return nonsense;
  }
}
