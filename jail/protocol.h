#ifndef LUMIVANE_JAIL_PROTOCOL_H
#define LUMIVANE_JAIL_PROTOCOL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "system/owned_resources.h"

// The records that a decoder process sends its parent over a sequenced-packet socket, one
// record a message: a 32-bit kind, then its payload.
//
// A decode sends any number of kOutput, kError and kClaim records (after a kClaim it waits for
// the parent's kClaimHeard), then, for each picture,
// one kPicture (with the memory file of its pixels, or followed by kPixels records holding
// them), and ends with kNoPicture when the load failed. The parent sends nothing yet; a
// decoder of several pages would wait here for its word to go on to the next. Pictures are numbered
// from 0 in the order sent, so that the pages of one file can follow each other through one
// channel.
//
// A file of several pages sends kPages first, then its pages in order, each a kPicture or,
// for a page that cannot be decoded, a kPageFailed after the reports of that page. The
// decoder decodes the next page only once the parent has answered kPageTaken for the one
// before, so that one page at a time lives in either process.
enum class RecordKind : std::uint32_t {
  kOutput = 1,         // text for standard output
  kError = 2,          // text for standard error
  kClaim = 3,          // ClaimRecord: what the header claims, before the pixels are decoded
  kPicture = 4,        // PictureRecord, with the pixels' memory file unless inlinePixels
  kPixels = 5,         // the next bytes of an inline picture's pixels
  kNoPicture = 6,      // the load failed; the reports have been sent
  kForbiddenCall = 7,  // std::int32_t: the system call that the filter stopped
  kOutOfMemory = 8,    // the decoder is ending for want of memory
  kPages = 10,         // std::uint32_t: the number of pages, at least 2, before the first
  kPageFailed = 11,    // std::uint32_t: the page that could not be decoded; the walk ends
  kPageTaken = 12,     // from the parent, std::uint32_t: done with that page; decode the next
  kClaimHeard = 13,    // from the parent, no payload: the claim's limits are set; decode on
};

// The largest payload of one record, in bytes.
constexpr std::size_t kRecordPayloadMax = 60 * 1024;

struct ClaimRecord {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitsPerPixel;
};

struct PaletteEntry {
  std::uint8_t blue, green, red, reserved;
};

struct PictureRecord {
  std::uint32_t page;
  std::int32_t type;  // FREE_IMAGE_TYPE
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitsPerPixel;
  std::uint32_t pitch;  // bytes from one scan line to the next, bottom line first
  std::uint32_t redMask, greenMask, blueMask;
  std::uint32_t dotsPerMetreX, dotsPerMetreY;
  std::uint32_t paletteSize;  // entries used of palette
  // How the pitch * height bytes of pixels come: 0 in the memory file sent with the record,
  // from offset on; 1 in kPixels records that follow.
  std::uint32_t pixels;
  std::uint64_t offset;
  PaletteEntry palette[256];
};

// PictureRecord::pixels
constexpr std::uint32_t kPixelsInSentFile = 0;
constexpr std::uint32_t kPixelsInRecords = 1;

// The bytes of a picture's pixels: pitch * height.
std::uint64_t PixelBytes(const PictureRecord& record);

// What the parent expects of the decoder's next record.
struct RecordExpectation {
  std::uint32_t pageCount = 0;   // of a file of several pages, once kPages came; else 0
  std::uint32_t nextPage = 0;    // the page the next kPicture or kPageFailed must be
  std::uint64_t pixelsLeft = 0;  // bytes of an inline picture's pixels still to come
};

// Whether a record of kind, its size bytes of payload at payload, makes sense where the
// parent stands: the right size for its kind, in its place in the sequence, and a picture
// that describes one. The pixels' memory file is checked apart (PixelsWithinFile). Pure.
bool ValidateRecord(RecordKind kind, const unsigned char* payload, std::size_t size,
                    const RecordExpectation& expected);

// Whether a memory file of fileBytes bytes holds the record's pixels from its offset on.
bool PixelsWithinFile(const PictureRecord& record, std::uint64_t fileBytes);

// Sends one record, and fd with it unless fd is -1. Safe in a signal handler. Returns false
// when the record could not be sent whole.
bool SendRecord(int channel, RecordKind kind, const void* payload, std::size_t size, int fd = -1);

// Receives one record into payload (capacity bytes at least kRecordPayloadMax), and the
// descriptor sent with it into *fd; recvmsg's flags may add MSG_DONTWAIT. Returns the payload's
// size, kChannelClosed after the other end closed, or -1 for a failure or a record that does not
// fit (errno EMFILE where a descriptor came that this process had no room for).
constexpr ssize_t kChannelClosed = -2;
ssize_t ReceiveRecord(int channel, RecordKind* kind, unsigned char* payload, std::size_t capacity,
                      UniqueFd* fd, int flags = 0);

#endif
