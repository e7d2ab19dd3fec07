/*
 * Decides whether a record may come now, by testing its kind, payload and descriptors against a
 * ChannelExpectation, and returns the verdict with the expectation for the record after it.
 * Nothing is remembered here between calls, so the caller must pass the returned next into the
 * following call. A descriptor goes through SealAndMeasure first, because the picture checks read
 * only the measured size and seals. An inline picture takes several calls: its record sets the
 * byte count to come, and pixel records then count it down to zero.
 */
#include "driver/decoder_records.h"

#include <FreeImage.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>

namespace {

// The library pads each scan line to 4 bytes; a build aligning lines for vector code would
// pad to 16 at most. A wider pitch is a claim of memory the picture does not need.
constexpr std::uint64_t kMostLineAlignment = 16;

bool SensiblePicture(const PictureRecord& record, const ReceivedFiles& files,
                     const ChannelExpectation& expected) {
  constexpr std::uint32_t kMaxSide = INT_MAX;
  // Width is widened before the multiplication, so a large claim cannot wrap in 32 bits. For 101
  // pixels of 24 bits, line is 303 bytes and widestPitch 304.
  const std::uint64_t line =
      (static_cast<std::uint64_t>(record.width) * record.bitsPerPixel + 7) / 8;
  const std::uint64_t widestPitch =
      (line + kMostLineAlignment - 1) / kMostLineAlignment * kMostLineAlignment;
  const bool described = record.type >= FIT_BITMAP && record.type <= FIT_RGBAF &&
                         record.width > 0 && record.height > 0 && record.width <= kMaxSide &&
                         record.height <= kMaxSide && record.bitsPerPixel > 0 &&
                         record.bitsPerPixel <= 128 && record.pitch >= line &&
                         record.pitch <= widestPitch && record.paletteSize <= 256;
  // Only a single picture, where pageCount is 0, may start at an offset within its file.
  const bool inOrder =
      record.page == expected.nextPage && (expected.pageCount == 0 || record.offset == 0);
  if (!described || !inOrder) return false;
  if (record.pixels == kPixelsInRecords) return files.count == 0;
  if (record.pixels != kPixelsInSentFile || files.count != 1 || !files.measured) return false;
  const unsigned seals = expected.pageCount == 0 ? kPictureSeals : kPageSeals;
  const std::uint64_t bytes = PixelBytes(record);
  // The offset is compared with UINT64_MAX - bytes first: otherwise a huge offset could wrap the
  // sum to a small number and pass the size test.
  return (files.seals & seals) == seals && record.offset <= UINT64_MAX - bytes &&
         files.size >= record.offset + bytes;
}

// A single picture is the whole answer; a page is, once it is the last.
void PictureCame(ChannelExpectation* next) {
  ++next->nextPage;
  // The page was counted just above, so of 3 pages the last moves nextPage from 2 to 3 and ends
  // the answer.
  next->answered = next->pageCount == 0 || next->nextPage == next->pageCount;
}

// Reads sizeof(word) bytes without checking, so callers test the payload size first; memcpy allows
// any alignment.
std::uint32_t Word(const unsigned char* payload) {
  std::uint32_t word = 0;
  std::memcpy(&word, payload, sizeof word);
  return word;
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
  // A failed F_GET_SEALS gives -1, which as unsigned would look like every seal set, so held is
  // tested before it is converted.
  files.measured = held >= 0 && fstat(fd, &info) == 0 && info.st_size >= 0;
  if (files.measured) {
    files.seals = static_cast<unsigned>(held);
    files.size = static_cast<std::uint64_t>(info.st_size);
  }
  return files;
}

std::uint64_t PixelBytes(const PictureRecord& record) {
  return static_cast<std::uint64_t>(record.pitch) * record.height;
}

CheckedRecord CheckRecord(RecordKind kind, const unsigned char* payload, std::size_t size,
                          const ReceivedFiles& files, const ChannelExpectation& expected) {
  CheckedRecord checked;
  checked.next = expected;
  ChannelExpectation& next = checked.next;
  // Returns a copy of checked, so any change to next must be made before this is called.
  const auto meaning = [&](RecordMeaning what) {
    checked.meaning = what;
    return checked;
  };
  const CheckedRecord nonsense{RecordMeaning::kNonsense, expected};
  if (expected.answered || size > kRecordPayloadMax) return nonsense;
  // Between an inline picture's record and its last pixels, only pixels.
  if (expected.pixelsToCome > 0) {
    if (kind != RecordKind::kPixels || files.count != 0 || size == 0 ||
        size > expected.pixelsToCome) {
      return nonsense;
    }
    // Size was bounded above, so this cannot wrap: with 1000 bytes to come, records of 600 and 400
    // leave 400, then 0, and only then does the picture count as come.
    next.pixelsToCome -= size;
    if (next.pixelsToCome == 0) PictureCame(&next);
    return meaning(RecordMeaning::kPixels);
  }
  // Only a picture comes with a file.
  if (files.count != 0 && kind != RecordKind::kPicture) return nonsense;
  switch (kind) {
    case RecordKind::kOutput:
    case RecordKind::kError:
      return meaning(RecordMeaning::kText);
    case RecordKind::kClaim:
      return size == sizeof(ClaimRecord) ? meaning(RecordMeaning::kClaim) : nonsense;
    case RecordKind::kForbiddenCall:
      return size == sizeof(std::int32_t) ? meaning(RecordMeaning::kForbiddenCall) : nonsense;
    case RecordKind::kOutOfMemory:
      return size == 0 ? meaning(RecordMeaning::kOutOfMemory) : nonsense;
    case RecordKind::kNoPicture:
      if (size != 0 || expected.pageCount != 0) return nonsense;
      next.answered = true;
      return meaning(RecordMeaning::kNoPicture);
    case RecordKind::kPicture: {
      if (size != sizeof(PictureRecord)) return nonsense;
      PictureRecord record;
      std::memcpy(&record, payload, sizeof record);
      if (!SensiblePicture(record, files, expected)) return nonsense;
      if (record.pixels == kPixelsInRecords) {
        // Never 0, since SensiblePicture requires a positive height and a pitch of at least one
        // byte; the next call therefore accepts nothing but pixels.
        next.pixelsToCome = PixelBytes(record);
        return meaning(RecordMeaning::kPictureInRecords);
      }
      PictureCame(&next);
      return meaning(RecordMeaning::kPictureInFile);
    }
    case RecordKind::kPages: {
      if (size != sizeof(std::uint32_t) || !expected.takesPages || expected.pageCount != 0 ||
          expected.nextPage != 0) {
        return nonsense;
      }
      const std::uint32_t count = Word(payload);
      if (count < 2 || count > INT_MAX) return nonsense;
      next.pageCount = count;
      return meaning(RecordMeaning::kPages);
    }
    case RecordKind::kPageFailed:
      // The size test stands first because Word relies on it.
      if (size != sizeof(std::uint32_t) || expected.pageCount == 0 ||
          Word(payload) != expected.nextPage) {
        return nonsense;
      }
      // The walk ends at a page that cannot be decoded.
      next.answered = true;
      return meaning(RecordMeaning::kPageFailed);
    // Pixel records outside an inline picture end here too, as do unknown kinds.
    default:
      return nonsense;
  }
}
