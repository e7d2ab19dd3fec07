// A decoder taken over, preloaded into the tool (LD_PRELOAD): in the tool's decoder process,
// the first load of a picture does not decode but speaks to the parent the records that
// LUMIVANE_FORGED_ANSWER names, as code that a crafted input has taken over could. Outside the
// decoder process, and without the variable, the library loads as ever.
//
// It runs inside the decoder's confinement: memory files, writes, sends and exit.
#include <FreeImage.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jail/protocol.h"

namespace {

const pid_t toolProcess = getpid();

// Sends one record with the given descriptors (up to two) over channel.
bool Send(int channel, RecordKind kind, const void* payload, std::size_t size, int first = -1,
          int second = -1) {
  std::uint32_t kindWord = static_cast<std::uint32_t>(kind);
  iovec parts[2] = {{&kindWord, sizeof kindWord}, {const_cast<void*>(payload), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;
  const int fds[2] = {first, second};
  const std::size_t count = first < 0 ? 0 : second < 0 ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  }
  return sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kindWord + size);
}

// The decoder holds its input and its channel: the channel is the one that takes a record.
int FindChannel() {
  for (int fd = 0; fd < 1024; ++fd) {
    if (Send(fd, RecordKind::kError, "", 0)) return fd;
  }
  _exit(90);
}

// A memory file of size bytes holding value in every byte of its first filled ones.
int MemoryFile(std::uint64_t size, std::uint64_t filled, unsigned flags = MFD_ALLOW_SEALING) {
  const int fd = memfd_create("forged", flags);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) _exit(91);
  static unsigned char gray[4096];
  std::memset(gray, 0x80, sizeof gray);
  for (std::uint64_t done = 0; done < filled;) {
    const std::size_t piece =
        static_cast<std::size_t>(filled - done < sizeof gray ? filled - done : sizeof gray);
    if (pwrite(fd, gray, piece, static_cast<off_t>(done)) != static_cast<ssize_t>(piece)) _exit(92);
    done += piece;
  }
  return fd;
}

// An 8-bit gray picture of width x height, its pixels in a file.
PictureRecord Gray(std::uint32_t width, std::uint32_t height, std::uint32_t page = 0) {
  PictureRecord record{};
  record.page = page;
  record.type = FIT_BITMAP;
  record.width = width;
  record.height = height;
  record.bitsPerPixel = 8;
  record.pitch = (width + 3) / 4 * 4;
  record.paletteSize = 256;
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<std::uint8_t>(i);
    record.palette[i] = {level, level, level, 0};
  }
  record.dotsPerMetreX = record.dotsPerMetreY = 11811;
  record.pixels = kPixelsInSentFile;
  return record;
}

std::uint64_t Bytes(const PictureRecord& record) {
  return static_cast<std::uint64_t>(record.pitch) * record.height;
}

// Sends a page, its pixels in a file of their own, and goes on without waiting for the
// parent's word.
void SendPage(int channel, std::uint32_t page) {
  const PictureRecord record = Gray(16, 8, page);
  const int file = MemoryFile(Bytes(record), Bytes(record));
  Send(channel, RecordKind::kPicture, &record, sizeof record, file);
}

// Sends a picture whose pixels follow in records, and one full record of pixels.
void SendInline(int channel, PictureRecord record) {
  record.pixels = kPixelsInRecords;
  Send(channel, RecordKind::kPicture, &record, sizeof record);
  static unsigned char pixels[kRecordPayloadMax];
  Send(channel, RecordKind::kPixels, pixels, sizeof pixels);
}

void Pages(int channel, std::uint32_t count) {
  Send(channel, RecordKind::kPages, &count, sizeof count);
}

void Rows(int channel, std::uint32_t rows) {
  Send(channel, RecordKind::kRowsFilled, &rows, sizeof rows);
}

// Answers that tell a picture's rows as they are filled, as a parent that asked for them
// takes them; false for another answer.
bool AnswerWithRows(int channel, const std::string& answer) {
  const PictureRecord record = Gray(16, 8);
  const std::uint64_t bytes = Bytes(record);
  if (answer == "picture-started-unsealable") {
    Send(channel, RecordKind::kPictureStarted, &record, sizeof record, MemoryFile(bytes, bytes, 0));
    return true;
  }
  if (answer.rfind("rows-", 0) != 0 && answer.rfind("told-", 0) != 0) return false;
  const int file = MemoryFile(bytes, bytes);
  Send(channel, RecordKind::kPictureStarted, &record, sizeof record, file);
  if (answer == "rows-then-their-picture") {
    Rows(channel, 4);
    Rows(channel, 8);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "rows-beyond-the-height") {
    Rows(channel, 4);
    Rows(channel, 9);
  } else if (answer == "rows-going-back") {
    Rows(channel, 5);
    Rows(channel, 4);
  } else if (answer == "told-picture-in-another-file") {
    Rows(channel, 8);
    Send(channel, RecordKind::kPicture, &record, sizeof record, MemoryFile(bytes, bytes));
  } else if (answer == "told-picture-of-another-height") {
    const PictureRecord shorter = Gray(16, 7);
    Send(channel, RecordKind::kPicture, &shorter, sizeof shorter, file);
  } else if (answer == "rows-then-the-end") {
    Rows(channel, 3);
  } else if (answer == "rows-then-silence") {
    Rows(channel, 3);
    // Waits for a word the parent never says.
    char word[4];
    iovec part{word, sizeof word};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    while (recvmsg(channel, &message, 0) >= 0) {
    }
  }
  return true;
}

[[noreturn]] void Answer(const std::string& answer) {
  const int channel = FindChannel();
  if (AnswerWithRows(channel, answer)) {
  } else if (answer == "short-pitch") {
    PictureRecord record = Gray(16, 8);
    record.pitch = 15;
    const int file = MemoryFile(4096, 4096);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "file-short-of-offset-and-pixels") {
    PictureRecord record = Gray(16, 8);
    record.offset = 4096;
    const int file = MemoryFile(4096 + Bytes(record) - 1, 4096 + Bytes(record) - 1);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "file-shrunk") {
    const PictureRecord record = Gray(16, 8);
    const int file = MemoryFile(Bytes(record), Bytes(record));
    if (ftruncate(file, 0) != 0) _exit(93);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "file-unsealable") {
    const PictureRecord record = Gray(16, 8);
    const int file = MemoryFile(Bytes(record), Bytes(record), 0);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "page-out-of-order") {
    Pages(channel, 3);
    SendPage(channel, 0);
    SendPage(channel, 2);
  } else if (answer == "failed-page-of-another-number") {
    Pages(channel, 3);
    SendPage(channel, 0);
    const std::uint32_t page = 0;
    Send(channel, RecordKind::kPageFailed, &page, sizeof page);
  } else if (answer == "too-many-inline-bytes") {
    SendInline(channel, Gray(16, 8));
  } else if (answer == "record-of-the-wrong-size") {
    const PictureRecord record = Gray(16, 8);
    const int file = MemoryFile(Bytes(record), Bytes(record));
    Send(channel, RecordKind::kPicture, &record, sizeof record - 1, file);
  } else if (answer == "missing-descriptor") {
    const PictureRecord record = Gray(16, 8);
    Send(channel, RecordKind::kPicture, &record, sizeof record);
  } else if (answer == "extra-descriptor") {
    const PictureRecord record = Gray(16, 8);
    const int file = MemoryFile(Bytes(record), Bytes(record));
    Send(channel, RecordKind::kPicture, &record, sizeof record, file, file);
  } else if (answer == "text-with-a-descriptor") {
    Send(channel, RecordKind::kError, "x\n", 2, MemoryFile(4096, 0));
  } else if (answer == "four-pixels-at-the-end-of-a-sparse-file") {
    // 3 GB of which one page is written: mapping all of it could not be afforded.
    PictureRecord record = Gray(2, 2);
    record.offset = (3ULL << 30) - 4096;
    const int file = MemoryFile(3ULL << 30, 0);
    static const unsigned char pixels[8] = {0x10, 0x10, 0, 0, 0xf0, 0xf0, 0, 0};
    if (pwrite(file, pixels, sizeof pixels, static_cast<off_t>(record.offset)) != 8) _exit(94);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "a-depth-its-type-has-not") {
    // Two bits a pixel, which the library takes for eight: lines four times what came.
    PictureRecord record = Gray(1 << 20, 1);
    record.bitsPerPixel = 2;
    record.pitch = (1 << 20) / 4;
    const int file = MemoryFile(Bytes(record), Bytes(record));
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "more-pixels-than-memory") {
    // 16 TB of pixels, in a file that takes no memory until they are read.
    const PictureRecord record = Gray(1 << 22, 1 << 22);
    const int file = MemoryFile(Bytes(record), 0);
    Send(channel, RecordKind::kPicture, &record, sizeof record, file);
  } else if (answer == "claims-never-waited-for") {
    // Claims on claims, none of the parent's answers read: its answers fill the channel.
    const ClaimRecord claim{16, 8, 8, 0};
    while (Send(channel, RecordKind::kClaim, &claim, sizeof claim)) {
    }
  } else if (answer == "three-jpeg-components" || answer == "eleven-jpeg-components") {
    // The components raise the budget of memory by a JPEG's coefficients.
    const ClaimRecord claim{16, 8, 8, answer == "three-jpeg-components" ? 3U : 11U};
    Send(channel, RecordKind::kClaim, &claim, sizeof claim);
    const PictureRecord record = Gray(16, 8);
    Send(channel, RecordKind::kPicture, &record, sizeof record,
         MemoryFile(Bytes(record), Bytes(record)));
  } else if (answer == "a-huge-inline-claim") {
    SendInline(channel, Gray(32768, 65536));  // 2 GB
  }
  _exit(0);
}

using Load = FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle, int);

}  // namespace

extern "C" FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format,
                                                           FreeImageIO* io, fi_handle handle,
                                                           int flags) {
  const char* answer = std::getenv("LUMIVANE_FORGED_ANSWER");
  if (answer != nullptr && getpid() != toolProcess) Answer(answer);
  static const Load load = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "FreeImage_LoadFromHandle"));
  return load(format, io, handle, flags);
}
