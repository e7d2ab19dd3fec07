#include "jail/decoder.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "input/document.h"
#include "jail/confinement.h"
#include "jail/decoder_memory.h"
#include "jail/jpeg_scans.h"
#include "jail/png_rows.h"
#include "jail/protocol.h"
#include "system/owned_resources.h"

namespace {

// Where the library's picture is not in a memory file of its own, its pixels are written to
// one in pieces of this size, and the decoder's own copy of each piece is given back as
// soon as it is written.
constexpr std::size_t kPixelPiece = 8 << 20;

int childChannel = -1;

// Standard output and error of the child: each write becomes records.
ssize_t SendText(void* cookie, const char* text, std::size_t size) {
  const RecordKind kind = *static_cast<const RecordKind*>(cookie);
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(size - done, kRecordPayloadMax);
    if (!SendRecord(childChannel, kind, text + done, piece))
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += piece;
  }
  return static_cast<ssize_t>(size);
}

const RecordKind kOutputKind = RecordKind::kOutput;
const RecordKind kErrorKind = RecordKind::kError;

void SendStandardStreamsToParent() {
  const cookie_io_functions_t io{nullptr, SendText, nullptr, nullptr};
  if (FILE* out = fopencookie(const_cast<RecordKind*>(&kOutputKind), "w", io)) stdout = out;
  if (FILE* err = fopencookie(const_cast<RecordKind*>(&kErrorKind), "w", io)) stderr = err;
}

// Tells the parent the header's claim, and waits until it has set the limits that the claim
// justifies: nothing of the picture is allocated before. The parent's answer may ask for the
// rows to be told (kTellRows).
class ClaimSender : public LoadObserver {
 public:
  explicit ClaimSender(InputFile& input) : input_(input) {}

  bool rowsAsked() const { return rowsAsked_; }

  void Claimed(unsigned width, unsigned height, unsigned bitsPerPixel) override {
    const ClaimRecord claim{width, height, bitsPerPixel, JpegBufferedComponents(input_)};
    if (!SendRecord(childChannel, RecordKind::kClaim, &claim, sizeof claim)) return;
    for (;;) {
      RecordKind kind{};
      UniqueFd fd;
      unsigned char payload[sizeof(std::uint32_t)];
      const ssize_t size = ReceiveRecord(childChannel, &kind, payload, sizeof payload, &fd);
      if (size < 0) return;
      if (kind != RecordKind::kClaimHeard) continue;
      std::uint32_t asked = 0;
      if (size == sizeof asked) std::memcpy(&asked, payload, sizeof asked);
      rowsAsked_ = asked == kTellRows;
      return;
    }
  }

 private:
  InputFile& input_;
  bool rowsAsked_ = false;
};

// A decoder that throws std::bad_alloc through the library says so before it aborts.
[[noreturn]] void EndUncaught() {
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      SendRecord(childChannel, RecordKind::kOutOfMemory, nullptr, 0);
    } catch (...) {
    }
  }
  std::abort();
}

// Writes the pixels to file from its start, giving back the picture's own pages as they
// are written.
bool WritePixels(int file, unsigned char* bits, std::uint64_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t done = 0;
  while (done < bytes) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, kPixelPiece));
    const ssize_t written = pwrite(file, bits + done, piece, static_cast<off_t>(done));
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      return false;
    }
    // The whole pages now written are not needed here any more.
    const std::uintptr_t from =
        (reinterpret_cast<std::uintptr_t>(bits + done) + page - 1) & ~(page - 1);
    done += static_cast<std::uint64_t>(written);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(bits + done) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return true;
}

// The picture as the parent is told of it, its pixels in a file from offset 0. recorded tells
// whether the file records the picture's resolution.
PictureRecord Describe(FIBITMAP* picture, std::uint32_t page, bool recorded) {
  PictureRecord record{};
  record.page = page;
  record.type = static_cast<std::int32_t>(FreeImage_GetImageType(picture));
  record.width = FreeImage_GetWidth(picture);
  record.height = FreeImage_GetHeight(picture);
  record.bitsPerPixel = FreeImage_GetBPP(picture);
  record.pitch = FreeImage_GetPitch(picture);
  record.redMask = FreeImage_GetRedMask(picture);
  record.greenMask = FreeImage_GetGreenMask(picture);
  record.blueMask = FreeImage_GetBlueMask(picture);
  record.dotsPerMetreX = FreeImage_GetDotsPerMeterX(picture);
  record.dotsPerMetreY = FreeImage_GetDotsPerMeterY(picture);
  record.resolution = recorded ? kResolutionRecorded : kNoResolution;
  if (const RGBQUAD* palette = FreeImage_GetPalette(picture)) {
    record.paletteSize = std::min(FreeImage_GetColorsUsed(picture), 256u);
    std::memcpy(record.palette, palette, record.paletteSize * sizeof(RGBQUAD));
  }
  record.pixels = kPixelsInSentFile;
  return record;
}

// Sends the picture to the parent: its description, and its pixels in the memory file the
// library decoded them into when handOver says that the parent stops this process before it
// uses them; else in a sealable one written here, or in records where a file-size limit
// leaves no room for any such file.
bool SendPicture(FIBITMAP* picture, std::uint32_t page, bool recorded, rlim_t fileSizeLimit,
                 bool handOver) {
  PictureRecord record = Describe(picture, page, recorded);
  auto* bits = static_cast<unsigned char*>(FreeImage_GetBits(picture));
  const std::uint64_t bytes = static_cast<std::uint64_t>(record.pitch) * record.height;
  if (bits == nullptr) return false;
  // Decoded straight into a memory file of its own: handed over as it is.
  std::size_t offset = 0;
  std::size_t fileBytes = 0;
  const int own = handOver ? PictureMemoryFile(picture, &offset, &fileBytes) : -1;
  if (own >= 0 && offset + bytes <= fileBytes) {
    record.offset = offset;
    return SendRecord(childChannel, RecordKind::kPicture, &record, sizeof record, own);
  }
  if (fileSizeLimit == RLIM_INFINITY || bytes <= fileSizeLimit) {
    // Sealable, so that the parent can hold a page unchanged while the next is decoded.
    const UniqueFd file(memfd_create("lumivane-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    return file && WritePixels(file.get(), bits, bytes) &&
           SendRecord(childChannel, RecordKind::kPicture, &record, sizeof record, file.get());
  }
  record.pixels = kPixelsInRecords;
  if (!SendRecord(childChannel, RecordKind::kPicture, &record, sizeof record)) return false;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, kRecordPayloadMax));
    if (!SendRecord(childChannel, RecordKind::kPixels, bits + done, piece)) return false;
    done += piece;
  }
  return true;
}

// Tells the parent the rows of a single 8-bit picture as the library fills them in its memory
// file, top first: the picture and its file once the first row is in, then the rows filled,
// in steps of a 64th of the picture. A picture of another kind, or not in a memory file of
// its own, or whose rows are not its scan lines bottom first, is not told, nor is anything
// after a record that could not be sent.
class RowTeller : public PngRowWatcher {
 public:
  explicit RowTeller(bool recorded) : recorded_(recorded) {}

  void RowsFilled(unsigned char* const* rowPointers, std::uint32_t rows,
                  std::uint32_t height) override {
    if (!telling_) return;
    if (rows == 1 && !Start(rowPointers, height)) {
      telling_ = false;
      return;
    }
    if (rows < height && rows - told_ < std::max<std::uint32_t>(1, height / 64)) return;
    telling_ = SendRecord(childChannel, RecordKind::kRowsFilled, &rows, sizeof rows);
    told_ = rows;
  }

 private:
  bool Start(unsigned char* const* rowPointers, std::uint32_t height) {
    FIBITMAP* picture = PictureWithBits(rowPointers[height - 1]);
    if (picture == nullptr || FreeImage_GetImageType(picture) != FIT_BITMAP ||
        FreeImage_GetBPP(picture) != 8 || FreeImage_GetHeight(picture) != height) {
      return false;
    }
    const std::size_t pitch = FreeImage_GetPitch(picture);
    for (std::uint32_t row = 0; row < height; ++row) {
      if (rowPointers[row] != rowPointers[height - 1] + (height - 1 - row) * pitch) return false;
    }
    std::size_t offset = 0;
    std::size_t fileBytes = 0;
    const int file = PictureMemoryFile(picture, &offset, &fileBytes);
    const PictureRecord record = Describe(picture, 0, recorded_);
    if (file < 0 || offset + PixelBytes(record) > fileBytes) return false;
    PictureRecord started = record;
    started.offset = offset;
    return SendRecord(childChannel, RecordKind::kPictureStarted, &started, sizeof started, file);
  }

  bool recorded_;
  bool telling_ = true;
  std::uint32_t told_ = 0;
};

void FlushText() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// Sends the pages of a file of several pages, each after the reports made while decoding
// it, and holds each until the parent has taken it: the next is decoded only then.
class PageSender : public PageReceiver {
 public:
  PageSender(const InputDocument& document, rlim_t fileSizeLimit)
      : document_(document), fileSizeLimit_(fileSizeLimit) {}

  bool Begin(int pageCount) override {
    FlushText();
    const auto count = static_cast<std::uint32_t>(pageCount);
    return SendRecord(childChannel, RecordKind::kPages, &count, sizeof count);
  }

  bool Page(int pageIndex, FIBITMAP* picture) override {
    FlushText();
    const auto page = static_cast<std::uint32_t>(pageIndex);
    // Copied: the decoder goes on while the parent holds the page, which it seals.
    if (picture == nullptr || !SendPicture(picture, page, document_.RecordsResolution(pageIndex),
                                           fileSizeLimit_, false)) {
      SendRecord(childChannel, RecordKind::kPageFailed, &page, sizeof page);
      return false;
    }
    return Taken(page);
  }

 private:
  // Waits for the parent to be done with the page; false when it has gone.
  static bool Taken(std::uint32_t page) {
    unsigned char payload[sizeof(std::uint32_t)];
    for (;;) {
      RecordKind kind{};
      UniqueFd fd;
      const ssize_t size = ReceiveRecord(childChannel, &kind, payload, sizeof payload, &fd);
      if (size < 0) return false;
      std::uint32_t taken = 0;
      if (kind != RecordKind::kPageTaken || size != sizeof taken) continue;
      std::memcpy(&taken, payload, sizeof taken);
      if (taken == page) return true;
    }
  }

  const InputDocument& document_;
  rlim_t fileSizeLimit_;
};

}  // namespace

void RunDecoder(InputFile& input, const char* path, int flags, int channel, double cpuSeconds,
                double mostCpuSeconds) {
  childChannel = channel;
  SendStandardStreamsToParent();
  std::set_terminate(EndUncaught);
  rlimit fileSize{RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_FSIZE, &fileSize);
  const int keep[] = {input.descriptor(), channel};
  AllocatePicturesInMemoryFiles();
  ConfineDecoder(keep, 2, channel, cpuSeconds, mostCpuSeconds);

  InputDocument document(input, path, flags);
  ClaimSender claims(input);
  FIBITMAP* picture = nullptr;
  if (document.Open(&claims)) {
    if (document.pageCount() > 1) {
      PageSender sender(document, fileSize.rlim_cur);
      document.DecodePages(sender);
      FlushText();
      _exit(0);
    }
    // The rows told as they are filled, where the parent asked.
    RowTeller teller(document.RecordsResolution(0));
    if (claims.rowsAsked()) WatchPngRows(&teller);
    picture = document.DecodePicture();
    WatchPngRows(nullptr);
  }
  // What the load printed goes first: the parent stops the decoder on its picture.
  FlushText();
  // Handed over as it lies: the parent stops the decoder before it uses the picture.
  if (picture != nullptr &&
      !SendPicture(picture, 0, document.RecordsResolution(0), fileSize.rlim_cur, true)) {
    ReportPictureNotFound(path);
    picture = nullptr;
  }
  FlushText();
  if (picture == nullptr) SendRecord(channel, RecordKind::kNoPicture, nullptr, 0);
  // The parent holds what it needs and stops this process; it is released only so that a
  // leak checker watching the process finds everything given back.
  if (picture != nullptr) FreeImage_Unload(picture);
  _exit(0);
}
