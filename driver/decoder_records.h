#ifndef LUMIVANE_DRIVER_DECODER_RECORDS_H
#define LUMIVANE_DRIVER_DECODER_RECORDS_H

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

#include "driver/decoder_channel.h"

// What the parent makes of each record the decoder sends: the one place where the decoder's
// answer is checked. The decoder may have been taken over by the input it decodes, so
// nothing it says is believed that this has not allowed.

// The seals that hold a memory file of pixels unchanged in size while the parent maps it: a
// picture the decoder hands over as it dies; a page, which the decoder lives on beside, also
// against writing.
constexpr unsigned kPictureSeals = F_SEAL_SHRINK | F_SEAL_GROW;
constexpr unsigned kPageSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The descriptors that came with a record, as the parent measured them after sealing the
// first (SealAndMeasure).
struct ReceivedFiles {
  int count = 0;           // descriptors that came; all but the first are closed
  bool measured = false;   // the first's size and seals could be read
  std::uint64_t size = 0;  // of the first, in bytes
  unsigned seals = 0;      // of the first, F_GET_SEALS
};

// What the parent expects of the decoder next: the state the records are checked against.
struct ChannelExpectation {
  bool takesPages = false;         // a file of several pages may be announced
  std::uint32_t pageCount = 0;     // announced by kPages; 0 while the input is one picture
  std::uint32_t nextPage = 0;      // the page whose picture or failure comes next
  std::uint64_t pixelsToCome = 0;  // bytes of an inline picture not received yet
  bool answered = false;           // the last picture or failure has come: nothing more may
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
};

struct CheckedRecord {
  RecordMeaning meaning = RecordMeaning::kNonsense;
  ChannelExpectation next;  // what is expected after it; unchanged for nonsense
};

// Checks one record of the given kind and payload (size bytes) that came with files, against
// what the parent expects. A pure function: the caller measures the files, and acts on the
// result, which for anything but kNonsense guarantees:
// - payload holds exactly the meaning's structure;
// - a picture's sides are 1 to INT_MAX pixels, its type a FREE_IMAGE_TYPE, 1 to 128 bits a
//   pixel, its pitch at least a line's bytes and at most that padded to 16, its palette at
//   most 256 entries, its page the one expected (0 for a single picture), and its offset 0
//   for a page;
// - a picture in a file came with exactly one, sealed with kPictureSeals (kPageSeals for a
//   page) and holding offset + pitch * height bytes; every other record came with none;
// - an inline picture's kPixels records bring its bytes, no more, and nothing comes between;
// - kPages comes first, once, where pages are taken; a page, or its failure, comes in order
//   and none after the last; nothing comes after the single picture or kNoPicture.
CheckedRecord CheckRecord(RecordKind kind, const unsigned char* payload, std::size_t size,
                          const ReceivedFiles& files, const ChannelExpectation& expected);

// Seals fd (which may be -1), one of count descriptors that came with a record, with seals and
// F_SEAL_SEAL, and measures it for CheckRecord. A file the decoder made unsealable, or that is
// no memory file, is measured with the seals it has, or not at all.
ReceivedFiles SealAndMeasure(int fd, int count, unsigned seals);

// The bytes of a picture's pixels: pitch * height.
std::uint64_t PixelBytes(const PictureRecord& record);

#endif
