#ifndef LUMIVANE_JAIL_PROTOCOL_H
#define LUMIVANE_JAIL_PROTOCOL_H

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "system/owned_resources.h"

// The records that a decoder process sends its parent over a sequenced-packet socket, one
// record a message: a 32-bit kind, then its payload.
//
// A decode sends any number of kOutput, kError and kClaim records (after a kClaim it waits for
// the parent's kClaimHeard), then, for each picture, one kPicture (with the memory file of
// its pixels, or followed by kPixels records holding them), and ends with kNoPicture when the
// load failed. The parent sends two words: kClaimHeard, once it has set the limits that a
// claim decides, and kPageTaken, once it is done with a page of several. Pictures are
// numbered from 0 in the order sent, so that the pages of one file can follow each other
// through one channel.
//
// A file of several pages sends kPages first, then its pages in order, each a kPicture or,
// for a page that cannot be decoded, a kPageFailed after the reports of that page. The
// decoder decodes the next page only once the parent has answered kPageTaken for the one
// before, so that one page at a time lives in either process.
//
// A single picture whose rows the decoder fills in order, top first, into its memory file may
// be told as it is filled, where the parent's kClaimHeard asked for it (kTellRows): first a
// kPictureStarted, with the memory file, as soon as the pixels' memory exists, then kRowsFilled
// records as the rows come. The kPicture that ends it names the same file and the same
// geometry; or kNoPicture comes, when the load failed after all.
enum class RecordKind : std::uint32_t {
  kOutput = 1,           // text for standard output
  kError = 2,            // text for standard error
  kClaim = 3,            // ClaimRecord: what the header claims, before the pixels are decoded
  kPicture = 4,          // PictureRecord, with the pixels' memory file unless its pixels
                         // field says kPixelsInRecords
  kPixels = 5,           // the next bytes of an inline picture's pixels
  kNoPicture = 6,        // the load failed; the reports have been sent
  kForbiddenCall = 7,    // std::int32_t: the system call that the filter stopped
  kOutOfMemory = 8,      // the decoder is ending for want of memory
  kPages = 10,           // std::uint32_t: the number of pages, at least 2, before the first
  kPageFailed = 11,      // std::uint32_t: the page that could not be decoded; the walk ends
  kPageTaken = 12,       // from the parent, std::uint32_t: done with that page; decode the next
  kClaimHeard = 13,      // from the parent, no payload or a std::uint32_t of kTellRows: the
                         // claim's limits are set; decode on
  kPictureStarted = 14,  // PictureRecord, with the memory file the pixels are being decoded into
  kRowsFilled = 15,      // std::uint32_t: the picture's top rows that are filled, growing
};

// What the parent's kClaimHeard may ask for: the single picture's rows told as they are filled.
constexpr std::uint32_t kTellRows = 1;

// The largest payload of one record, in bytes.
constexpr std::size_t kRecordPayloadMax = 60 * 1024;

struct ClaimRecord {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitsPerPixel;
  // The components of a JPEG that is decoded whole into DCT coefficients first (see
  // JpegBufferedComponents); 0 for any other picture.
  std::uint32_t bufferedComponents;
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
  // kResolutionRecorded, or kNoResolution: the file records none, and the resolution above
  // is the library's stand-in for it.
  std::uint32_t resolution;
  std::uint32_t paletteSize;  // entries used of palette
  // How the pitch * height bytes of pixels come: kPixelsInSentFile or kPixelsInRecords.
  std::uint32_t pixels;
  std::uint64_t offset;
  PaletteEntry palette[256];
};

// PictureRecord::resolution.
constexpr std::uint32_t kResolutionRecorded = 0;
constexpr std::uint32_t kNoResolution = 1;

// PictureRecord::pixels: in the memory file sent with the record, from offset on; or in the
// kPixels records that follow it.
constexpr std::uint32_t kPixelsInSentFile = 0;
constexpr std::uint32_t kPixelsInRecords = 1;

// The bytes of a picture's pixels: pitch * height.
std::uint64_t PixelBytes(const PictureRecord& record);

// ---- What the parent makes of the decoder's records ----
//
// The one place where the decoder's answer is checked. The decoder may have been taken over
// by the input it decodes, so nothing it says is believed that this has not allowed.

// The seals that hold a memory file of pixels unchanged in size while the parent maps it: a
// single picture, which the decoder hands over as it is stopped; a page, which the decoder
// lives on beside, also against writing.
constexpr unsigned kPictureSeals = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr unsigned kPageSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The descriptors that came with a record, as the parent measured them after sealing the
// first (SealAndMeasure).
struct ReceivedFiles {
  int count = 0;           // descriptors that came; all but the first are closed
  bool measured = false;   // the first's size and seals could be read
  std::uint64_t size = 0;  // of the first, in bytes
  unsigned seals = 0;      // of the first, F_GET_SEALS
  // Which file the first is, where measured: two descriptors of one file have both alike.
  std::uint64_t device = 0, inode = 0;
};

// What a kPictureStarted said, which its kPicture must say again.
struct StartedPicture {
  std::int32_t type = 0;
  std::uint32_t width = 0, height = 0, bitsPerPixel = 0, pitch = 0;
  std::uint64_t offset = 0;
  std::uint64_t device = 0, inode = 0;  // its file's
  bool operator==(const StartedPicture& other) const {
    return type == other.type && width == other.width && height == other.height &&
           bitsPerPixel == other.bitsPerPixel && pitch == other.pitch && offset == other.offset &&
           device == other.device && inode == other.inode;
  }
};

// What the parent expects of the decoder next: the state its records are checked against.
struct RecordExpectation {
  std::uint32_t pageCount = 0;   // of a file of several pages, once kPages came; else 0
  std::uint32_t nextPage = 0;    // the page whose picture or failure comes next
  std::uint64_t pixelsLeft = 0;  // bytes of an inline picture's pixels still to come
  bool answered = false;         // the last picture or failure came: nothing more may
  // The most bytes of pixels that the decoder could hold, as its address space is limited:
  // a picture of more it cannot have decoded.
  std::uint64_t mostPixelBytes = UINT64_MAX;
  // The most components that a claim may count as the JPEG's (ClaimRecord::
  // bufferedComponents): none for an input that does not begin as a JPEG.
  std::uint32_t mostBufferedComponents = 0;
  bool rowsAsked = false;  // the parent asked for a single picture's rows (kTellRows)
  bool started = false;    // a kPictureStarted came; its kPicture or kNoPicture is still to come
  StartedPicture startedPicture;
  std::uint32_t rowsFilled = 0;  // the last kRowsFilled's, 0 before one
};

// What a record is, once checked.
enum class RecordMeaning {
  kNonsense,       // anything the parent did not allow
  kText,           // kOutput or kError
  kClaim,          // a ClaimRecord
  kForbiddenCall,  // a std::int32_t
  kOutOfMemory,
  kNoPicture,
  kPictureInFile,     // a PictureRecord whose pixels lie in the file that came with it
  kPictureInRecords,  // a PictureRecord whose pixels follow in kPixels records
  kPixels,            // the next bytes of an inline picture
  kPages,             // a std::uint32_t, at least 2
  kPageFailed,        // a std::uint32_t, the page expected next
  kPictureStarted,    // a PictureRecord whose pixels are being decoded into the file with it
  kRowsFilled,        // a std::uint32_t, next.rowsFilled
};

struct ValidatedRecord {
  RecordMeaning meaning = RecordMeaning::kNonsense;
  RecordExpectation next;  // what is expected after it; as it was for nonsense
};

// Checks one record of the given kind and payload (size bytes) that came with files against
// what the parent expects. A pure function: the caller measures the files and acts on the
// result, which for anything but kNonsense guarantees:
// - payload holds exactly the meaning's structure;
// - a claim counts no more components than expected.mostBufferedComponents;
// - a picture's sides are 1 to INT_MAX pixels, its type a FREE_IMAGE_TYPE, its bits a pixel
//   those the library gives a picture of that type, its pitch at least a line's bytes and at most
//   that padded to 16, its pixels no more than expected.mostPixelBytes, its palette at most 256
//   entries, its resolution kResolutionRecorded or kNoResolution, its page the one expected (0
//   for a single picture), and its offset 0 for a page;
// - a picture in a file came with exactly one, sealed with kPictureSeals (kPageSeals for a
//   page) and holding offset + pitch * height bytes; every other record came with none;
// - an inline picture's kPixels records bring its bytes, no more, and nothing comes between;
// - kPages comes first and once; a page, or its failure, comes in order and none after the
//   last; nothing comes after the single picture, kNoPicture or a failed page;
// - a kPictureStarted comes only where expected.rowsAsked, is of a single picture, once, sensible
// as its kPicture must be, and
//   before no claim; each kRowsFilled after it counts more rows than the one before, at most
//   the picture's height; its kPicture comes in the same file (device and inode), of the same
//   type, sides, depth, pitch and offset.
ValidatedRecord ValidateRecord(RecordKind kind, const unsigned char* payload, std::size_t size,
                               const ReceivedFiles& files, const RecordExpectation& expected);

// Seals fd (which may be -1), one of count descriptors that came with a record, with seals and
// F_SEAL_SEAL, and measures it for ValidateRecord. A file the decoder made unsealable is
// measured with the seals it has, one that is no memory file not at all.
ReceivedFiles SealAndMeasure(int fd, int count, unsigned seals);

// Sends one record, and fd with it unless fd is -1; sendmsg's flags may add MSG_DONTWAIT.
// Safe in a signal handler. Returns false when the record could not be sent whole.
bool SendRecord(int channel, RecordKind kind, const void* payload, std::size_t size, int fd = -1,
                int flags = 0);

// Receives one record into payload (capacity bytes at least kRecordPayloadMax), and the first
// descriptor sent with it into *fd, closing any others; *descriptors, if given, is told how many
// came. recvmsg's flags may add MSG_DONTWAIT. Returns the payload's size, kChannelClosed after
// the other end closed, or -1 for a failure or a record that does not fit (errno EMFILE where a
// descriptor came that this process had no room for).
constexpr ssize_t kChannelClosed = -2;
ssize_t ReceiveRecord(int channel, RecordKind* kind, unsigned char* payload, std::size_t capacity,
                      UniqueFd* fd, int flags = 0, int* descriptors = nullptr);

#endif
