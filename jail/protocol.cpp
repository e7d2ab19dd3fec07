#include "jail/protocol.h"

#include <FreeImage.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

bool SendRecord(int channel, RecordKind kind, const void* payload, std::size_t size, int fd) {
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
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof kindWord + size);
}

ssize_t ReceiveRecord(int channel, RecordKind* kind, unsigned char* payload, std::size_t capacity,
                      UniqueFd* fd, int flags) {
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
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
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
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      got < static_cast<ssize_t>(sizeof kindWord)) {
    errno = EPROTO;
    return -1;
  }
  *kind = static_cast<RecordKind>(kindWord);
  return got - static_cast<ssize_t>(sizeof kindWord);
}

std::uint64_t PixelBytes(const PictureRecord& record) {
  return static_cast<std::uint64_t>(record.pitch) * record.height;
}

namespace {

bool ValidPicture(const PictureRecord& record) {
  constexpr std::uint32_t kMaxSide = INT_MAX;
  const std::uint64_t line =
      (static_cast<std::uint64_t>(record.width) * record.bitsPerPixel + 7) / 8;
  return record.type >= FIT_BITMAP && record.type <= FIT_RGBAF && record.width > 0 &&
         record.height > 0 && record.width <= kMaxSide && record.height <= kMaxSide &&
         record.bitsPerPixel > 0 && record.bitsPerPixel <= 128 && record.pitch >= line &&
         record.paletteSize <= 256 && record.pixels <= kPixelsInRecords;
}

std::uint32_t Word(const unsigned char* payload) {
  std::uint32_t word = 0;
  std::memcpy(&word, payload, sizeof word);
  return word;
}

}  // namespace

bool ValidateRecord(RecordKind kind, const unsigned char* payload, std::size_t size,
                    const RecordExpectation& expected) {
  // Inline pixels come whole, before anything else.
  if (expected.pixelsLeft > 0) {
    return kind == RecordKind::kPixels && size > 0 && size <= expected.pixelsLeft;
  }
  switch (kind) {
    case RecordKind::kOutput:
    case RecordKind::kError:
    case RecordKind::kForbiddenCall:  // of the wrong size, it names no call
    case RecordKind::kOutOfMemory:
      return true;
    case RecordKind::kClaim:
      return size == sizeof(ClaimRecord);
    case RecordKind::kNoPicture:
      return expected.pageCount == 0;
    case RecordKind::kPicture: {
      if (size != sizeof(PictureRecord)) return false;
      PictureRecord record;
      std::memcpy(&record, payload, sizeof record);
      return ValidPicture(record) &&
             (expected.pageCount == 0 || (record.page == expected.nextPage && record.offset == 0));
    }
    case RecordKind::kPages: {
      if (size != sizeof(std::uint32_t) || expected.pageCount != 0) return false;
      const std::uint32_t count = Word(payload);
      return count >= 2 && count <= INT_MAX;
    }
    case RecordKind::kPageFailed:
      return expected.pageCount != 0 && size == sizeof(std::uint32_t) &&
             Word(payload) == expected.nextPage;
    default:
      return false;
  }
}

bool PixelsWithinFile(const PictureRecord& record, std::uint64_t fileBytes) {
  return record.offset <= SIZE_MAX - PixelBytes(record) &&
         fileBytes >= record.offset + PixelBytes(record);
}
