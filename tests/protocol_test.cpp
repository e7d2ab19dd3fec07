/*
 * Feeds ValidateRecord sequences of records and checks what each is taken for, then checks
 * SealAndMeasure on real file descriptors. A table case is a list of steps run in order: the
 * expectation returned for one record is the input for the next, so a step's meaning depends on
 * those before it. Small builders make a sound picture of 10 x 4 gray pixels, and many cases
 * change one thing in it or in its file. The table fills in ReceivedFiles by hand, where the last
 * two tests get theirs from SealAndMeasure, using memory files and a pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "jail/protocol.h"
#include "system/owned_resources.h"

namespace {

// One record as the parent receives it, and what it must be taken for.
struct Step {
  // Kept apart from the payload, so that a case can pair a kind with bytes that do not fit it, or
  // use a number that is no kind at all.
  RecordKind kind;
  // Raw bytes rather than a typed record, since some cases need one that is too short, too long or
  // empty.
  std::vector<unsigned char> payload;
  // Stands for what sealing and measuring the received descriptors would have given; no descriptor
  // is opened for the table.
  ReceivedFiles files;
  RecordMeaning meaning;
};

// The members after the steps have defaults, and the table fills them by position: a case that
// sets only rowsAsked must still write out the two limits before it.
struct Case {
  const char* name;
  // Order matters: each step is judged by the state the earlier ones left, so moving a step can
  // change the meaning of those after it.
  std::vector<Step> steps;
  // The default lets a case about something else never run into this limit.
  std::uint64_t mostPixelBytes = UINT64_MAX;  // what the decoder's address space holds
  // With the default of 0 a claim of 3 components is nonsense; with 10 the same claim is taken,
  // and one of 11 is refused.
  std::uint32_t mostBufferedComponents = 0;   // a JPEG's, for an input that is one
  // While this is false, even a sound kPictureStarted record is nonsense.
  bool rowsAsked = false;                     // the parent asked for the rows to be told
};

// GoogleTest finds this by the argument's type and prints the name for a failed case, in place of
// a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Copies the value's bytes as they lie in memory, in the machine's own byte order, so T must be
// trivially copyable. The length is exactly sizeof value, which the cases of short and long
// records then depart from.
template <typename T>
std::vector<unsigned char> Bytes(const T& value) {
  std::vector<unsigned char> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// The fullest set of seals, taken for a page and for a single picture alike. A single picture also
// passes with kPictureSeals alone, but a page with kPictureSeals and F_SEAL_SEAL does not.
constexpr unsigned kSealed = kPageSeals | F_SEAL_SEAL;

// An 8-bit gray picture of width x height as the decoder describes it: pitch padded to 4.
PictureRecord Gray(std::uint32_t width, std::uint32_t height, std::uint32_t page = 0) {
  // The braces zero the fields not set below, among them the offset, so the pixels start at the
  // file's first byte unless a case moves them.
  PictureRecord record{};
  record.page = page;
  record.type = 1;  // FIT_BITMAP
  record.width = width;
  record.height = height;
  record.bitsPerPixel = 8;
  // Rounds the line up to a multiple of 4 bytes: for a width of 10, (10 + 3) / 4 is 3 and the
  // pitch 12. Four such lines are the 48 bytes that sizes throughout the table are built on. It
  // holds for 8 bits a pixel only, so cases of another depth set their own pitch.
  record.pitch = (width + 3) / 4 * 4;
  record.paletteSize = 256;
  record.pixels = kPixelsInSentFile;
  return record;
}

// One memory file that was measured. Device and inode are left at their defaults, so cases where
// the file's identity counts use FileNumbered instead.
ReceivedFiles File(std::uint64_t size, unsigned seals = kSealed) { return {1, true, size, seals}; }
const ReceivedFiles kNoFile{};

// Pairs a description with a file without checking that they agree; a mismatch between the two is
// what many cases are about.
Step Picture(const PictureRecord& record, const ReceivedFiles& files, RecordMeaning meaning) {
  return {RecordKind::kPicture, Bytes(record), files, meaning};
}

// A gray picture in a file that holds it exactly.
Step GoodPicture(std::uint32_t page = 0) {
  // 10 x 4 at a pitch of 12 makes 48 bytes, and the file below is given just that size, with no
  // byte to spare.
  const PictureRecord record = Gray(10, 4, page);
  return Picture(record, File(PixelBytes(record)), RecordMeaning::kPictureInFile);
}

// A gray picture in a sound file that is not expected.
Step Unexpected(std::uint32_t page) {
  // Built exactly as in GoodPicture, so that only the page number, or what came before, can make
  // it nonsense.
  const PictureRecord record = Gray(10, 4, page);
  return Picture(record, File(PixelBytes(record)), RecordMeaning::kNonsense);
}

// Takes the record by value, so the caller's stays as it was. Such a picture comes without a file,
// and its pixels follow in kPixels records.
PictureRecord Inline(PictureRecord record) {
  record.pixels = kPixelsInRecords;
  return record;
}

// For the kinds whose whole payload is one 32-bit number: a count, a page or a number of rows.
Step Word(RecordKind kind, std::uint32_t word, RecordMeaning meaning) {
  return {kind, Bytes(word), kNoFile, meaning};
}
// A count has to be 2 at least and below 0x80000000 to be taken: the table refuses 1 and
// 0x80000000 itself.
Step Pages(std::uint32_t count, RecordMeaning meaning = RecordMeaning::kPages) {
  return Word(RecordKind::kPages, count, meaning);
}
// The page must be the one whose turn it is: after page 0 of three, both 0 and 2 are nonsense
// here.
Step PageFailed(std::uint32_t page, RecordMeaning meaning) {
  return Word(RecordKind::kPageFailed, page, meaning);
}
// Only the number of bytes matters to the cases, not their value. They count down what the picture
// still lacks: of 48 bytes, 30 and then 18 leave none, while 40 and then 9 are one too many.
Step Pixels(std::size_t bytes, RecordMeaning meaning) {
  return {RecordKind::kPixels, std::vector<unsigned char>(bytes, 0x80), kNoFile, meaning};
}
// Text may come before, between and after the records of a picture's rows, but not among inline
// pixels nor after the last page, and never with a file.
Step Text(RecordMeaning meaning, const ReceivedFiles& files = kNoFile) {
  return {RecordKind::kError, {'o', 'k', '\n'}, files, meaning};
}

// A short name for the meaning the refused steps expect, which the table repeats many times.
constexpr RecordMeaning kNonsense = RecordMeaning::kNonsense;

// The memory file a single picture's rows are told in: which file it is counts.
ReceivedFiles FileNumbered(std::uint64_t inode, std::uint64_t size = 48,
                           unsigned seals = kPictureSeals | F_SEAL_SEAL) {
  // The default size is the 48 bytes of the 10 x 4 picture. A file of 47 is refused when the
  // picture is started, before any row is told.
  ReceivedFiles files{1, true, size, seals};
  // The same device for each file, so that two of them differ by inode alone.
  files.device = 3;
  files.inode = inode;
  return files;
}
// Carries the same description as a finished picture, so that the two can be compared when the
// whole one arrives.
Step Started(const PictureRecord& record, const ReceivedFiles& files, RecordMeaning meaning) {
  return {RecordKind::kPictureStarted, Bytes(record), files, meaning};
}
// Starts the picture in file 7. The whole picture must later name that same file, with the same
// pitch, height and offset, or it is nonsense.
Step GoodStart() { return Started(Gray(10, 4), FileNumbered(7), RecordMeaning::kPictureStarted); }
// The number is a running total, not the rows added since the last record. For a height of 4 it
// must grow each time and stay within 1 to 4: after 3, both 3 and 2 are refused, and 5 always is.
Step Rows(std::uint32_t rows, RecordMeaning meaning) {
  return Word(RecordKind::kRowsFilled, rows, meaning);
}
// Totals may skip: 1, 3 and 4 in turn are all taken for a picture of 4 rows.
Step Told(std::uint32_t rows) { return Rows(rows, RecordMeaning::kRowsFilled); }
// The picture whose rows were told, whole, or with one thing changed.
Step Whole(PictureRecord record, const ReceivedFiles& files, RecordMeaning meaning) {
  return Picture(record, files, meaning);
}

// Changes a copy, so each case departs from a sound record. A plain function pointer suffices
// because the lambdas capture nothing. One change can reach far: an offset of UINT64_MAX - 8 plus
// 48 bytes wraps around to 39, which would seem to fit the file unless the sum is guarded against
// overflow.
PictureRecord With(PictureRecord record, void (*change)(PictureRecord&)) {
  change(record);
  return record;
}

// Names become parts of test names, so they must be unique and made of letters, digits and
// underscores only. Limits are tried on both sides: a picture of 48 bytes is taken where the
// decoder could hold 40 + 8 and refused at 40 + 7, in a file as well as inline.
const Case kCases[] = {
    // What an honest decoder sends.
    {"OnePictureAfterItsReports",
     {Text(RecordMeaning::kText),
      {RecordKind::kClaim, Bytes(ClaimRecord{10, 4, 8, 0}), kNoFile, RecordMeaning::kClaim},
      GoodPicture()}},
    {"NoPictureAfterItsReports",
     {Text(RecordMeaning::kText), {RecordKind::kNoPicture, {}, kNoFile, RecordMeaning::kNoPicture}}},
    {"PagesInOrderThenAFailedOne",
     {Pages(3), Text(RecordMeaning::kText), GoodPicture(0), GoodPicture(1),
      PageFailed(2, RecordMeaning::kPageFailed)}},
    {"AnInlinePictureInPieces",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      Pixels(30, RecordMeaning::kPixels), Pixels(18, RecordMeaning::kPixels)}},
    {"APictureAtAnOffsetInALargerFile",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.offset = 4096; }), File(4096 + 48, kPictureSeals),
              RecordMeaning::kPictureInFile)}},
    {"APaletteOfOneEntryAndAPitchPaddedTo16",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.pitch = 16, r.paletteSize = 1; }),
              File(64), RecordMeaning::kPictureInFile)}},
    {"APictureWhoseFileRecordsNoResolution",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.resolution = kNoResolution; }), File(48),
              RecordMeaning::kPictureInFile)}},

    // The picture's description.
    {"ResolutionNeitherRecordedNorNone",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.resolution = 2; }), File(48), kNonsense)}},
    {"PitchShorterThanALine",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.pitch = 9; }), File(1 << 20), kNonsense)}},
    {"PitchFarWiderThanALine",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.pitch = 1 << 30; }), File(1ULL << 32),
              kNonsense)}},
    {"ZeroWidth",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.width = 0; }), File(48), kNonsense)}},
    {"ZeroHeight",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.height = 0; }), File(48), kNonsense)}},
    {"SideBeyondWhatTheLibraryTakes",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.height = 1U << 31; }), File(1ULL << 40),
              kNonsense)}},
    {"NoSuchType",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.type = 13; }), File(48), kNonsense)}},
    {"NoBitsAPixel",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.bitsPerPixel = 0; }), File(48),
              kNonsense)}},
    {"MoreThan128BitsAPixel",
     {Picture(With(Gray(1, 1), [](PictureRecord& r) { r.bitsPerPixel = 136, r.pitch = 20; }),
              File(20), kNonsense)}},
    // The library reads lines of the depth it gives the type, whatever the record says.
    {"ADepthNoBitmapHas",
     {Picture(With(Gray(16, 4), [](PictureRecord& r) { r.bitsPerPixel = 2, r.pitch = 4; }),
              File(16), kNonsense)}},
    {"SixteenBitGrayOfEightBits",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.type = 2; }), File(48), kNonsense)}},
    {"ColourOfFloatsOfOneBit",
     {Picture(With(Gray(32, 1), [](PictureRecord& r) { r.type = 11, r.bitsPerPixel = 1, r.pitch = 4; }),
              File(4), kNonsense)}},
    {"SixteenBitGray",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.type = 2, r.bitsPerPixel = 16, r.pitch = 20; }),
              File(80), RecordMeaning::kPictureInFile)}},
    // No decoder holds a picture larger than its address space.
    {"PixelsAsManyAsTheDecoderCouldHold", {GoodPicture()}, 40 + 8},
    {"PixelsMoreThanTheDecoderCouldHold",
     {Picture(Gray(10, 4), File(1 << 20), kNonsense)},
     40 + 7},
    {"InlinePixelsMoreThanTheDecoderCouldHold",
     {Picture(Inline(Gray(10, 4)), kNoFile, kNonsense)},
     40 + 7},
    {"PaletteOfMoreThan256",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.paletteSize = 257; }), File(48),
              kNonsense)}},
    {"NoSuchWayForThePixels",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.pixels = 2; }), File(48), kNonsense)}},

    // The file of its pixels.
    {"FileSmallerThanOffsetAndPixels",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.offset = 4096; }),
              File(4096 + 47, kPictureSeals), kNonsense)}},
    {"FileOfNoPixels", {Picture(Gray(10, 4), File(0), kNonsense)}},
    {"OffsetThatWrapsAround",
     {Picture(With(Gray(10, 4), [](PictureRecord& r) { r.offset = UINT64_MAX - 8; }),
              File(UINT64_MAX), kNonsense)}},
    // Measured after sealing, as it was made smaller since it was sent.
    {"FileShrunkAfterSending",
     {Pages(2), GoodPicture(0), Picture(Gray(10, 4, 1), File(16), kNonsense)}},
    {"FileThatCannotBeSealed", {Picture(Gray(10, 4), File(48, F_SEAL_SEAL), kNonsense)}},
    {"PictureFileSealedAgainstShrinkingOnly",
     {Picture(Gray(10, 4), File(48, F_SEAL_SHRINK), kNonsense)}},
    {"PageFileNotSealedAgainstWriting",
     {Pages(2), Picture(Gray(10, 4), File(48, kPictureSeals | F_SEAL_SEAL), kNonsense)}},
    {"FileThatIsNoMemoryFile", {Picture(Gray(10, 4), {1, false, 0, 0}, kNonsense)}},
    {"PictureWithoutItsFile", {Picture(Gray(10, 4), kNoFile, kNonsense)}},
    {"PictureWithTwoFiles", {Picture(Gray(10, 4), {2, true, 48, kSealed}, kNonsense)}},
    {"InlinePictureWithAFile", {Picture(Inline(Gray(10, 4)), File(48), kNonsense)}},
    {"TextWithAFile", {Text(kNonsense, File(48))}},
    {"PixelsWithAFile",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      {RecordKind::kPixels, std::vector<unsigned char>(8), File(48), kNonsense}}},

    // Inline pixels.
    {"MoreInlineBytesThanThePicture",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      Pixels(40, RecordMeaning::kPixels), Pixels(9, kNonsense)}},
    {"OneRecordOfMoreInlineBytesThanThePicture",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      Pixels(49, kNonsense)}},
    {"EmptyPixelsRecord",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      Pixels(0, kNonsense)}},
    {"TextAmongInlinePixels",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      Pixels(8, RecordMeaning::kPixels), Text(kNonsense)}},
    {"PixelsWithoutAPicture", {Pixels(8, kNonsense)}},
    {"PixelsAfterTheInlinePicture",
     {Picture(Inline(Gray(10, 4)), kNoFile, RecordMeaning::kPictureInRecords),
      Pixels(48, RecordMeaning::kPixels), Pixels(1, kNonsense)}},

    // Pages and their order.
    {"PageOutOfOrder", {Pages(3), GoodPicture(0), Unexpected(2)}},
    {"PageRepeated", {Pages(3), GoodPicture(0), Unexpected(0)}},
    {"FirstPageNumberedOne", {Pages(3), Unexpected(1)}},
    {"SinglePictureNumberedOne", {Picture(Gray(10, 4, 1), File(48, kPictureSeals), kNonsense)}},
    {"PageAtAnOffset",
     {Pages(2), Picture(With(Gray(10, 4), [](PictureRecord& r) { r.offset = 4096; }),
                        File(8192), kNonsense)}},
    {"FailedPageWithTheWrongNumber",
     {Pages(3), GoodPicture(0), PageFailed(0, kNonsense)}},
    {"FailedPageAheadOfItsTurn", {Pages(3), GoodPicture(0), PageFailed(2, kNonsense)}},
    {"FailedPageOfASinglePicture", {PageFailed(0, kNonsense)}},
    {"PictureAfterTheLastPage",
     {Pages(2), GoodPicture(0), GoodPicture(1), Unexpected(2)}},
    {"TextAfterTheLastPage", {Pages(2), GoodPicture(0), GoodPicture(1), Text(kNonsense)}},
    {"PictureAfterTheSinglePicture", {GoodPicture(0), Unexpected(1)}},
    {"PictureAfterNoPicture",
     {{RecordKind::kNoPicture, {}, kNoFile, RecordMeaning::kNoPicture}, Unexpected(0)}},
    {"PageAfterAFailedPage",
     {Pages(3), PageFailed(0, RecordMeaning::kPageFailed), Unexpected(1)}},
    {"NoPictureAmongPages",
     {Pages(2), {RecordKind::kNoPicture, {}, kNoFile, kNonsense}}},
    {"PagesTwice", {Pages(3), Pages(3, kNonsense)}},
    {"PagesAfterAPicture", {Pages(3), GoodPicture(0), Pages(3, kNonsense)}},
    {"OnePage", {Pages(1, kNonsense)}},
    {"MorePagesThanTheLibraryCounts", {Pages(0x80000000U, kNonsense)}},

    // Records of the wrong size or kind.
    {"PictureRecordShort",
     {{RecordKind::kPicture, [] {
         // The file given with it would hold the picture, so the missing byte alone makes the
         // record nonsense.
         std::vector<unsigned char> bytes = Bytes(Gray(10, 4));
         bytes.pop_back();
         return bytes;
       }(),
       File(48), kNonsense}}},
    {"PictureRecordLong",
     {{RecordKind::kPicture, [] {
         // One byte more than the record has: the length must match exactly, not merely be enough.
         std::vector<unsigned char> bytes = Bytes(Gray(10, 4));
         bytes.push_back(0);
         return bytes;
       }(),
       File(48), kNonsense}}},
    // A JPEG's components, which raise the decoder's budget of memory.
    {"JpegComponentsOfAJpeg",
     {{RecordKind::kClaim, Bytes(ClaimRecord{10, 4, 24, 3}), kNoFile, RecordMeaning::kClaim},
      GoodPicture()},
     UINT64_MAX,
     10},
    {"JpegComponentsOfAnotherFormat",
     {{RecordKind::kClaim, Bytes(ClaimRecord{10, 4, 24, 3}), kNoFile, kNonsense}}},
    {"MoreJpegComponentsThanTheLibraryDecodes",
     {{RecordKind::kClaim, Bytes(ClaimRecord{10, 4, 24, 11}), kNoFile, kNonsense}},
     UINT64_MAX,
     10},
    {"ClaimRecordShort", {{RecordKind::kClaim, std::vector<unsigned char>(11), kNoFile, kNonsense}}},
    {"PagesRecordLong",
     {{RecordKind::kPages, std::vector<unsigned char>{3, 0, 0, 0, 0}, kNoFile, kNonsense}}},
    {"FailedPageRecordShort",
     {Pages(2), {RecordKind::kPageFailed, std::vector<unsigned char>{0, 0}, kNoFile, kNonsense}}},
    {"ForbiddenCallRecordLong",
     {{RecordKind::kForbiddenCall, std::vector<unsigned char>(8), kNoFile, kNonsense}}},
    {"NoPictureWithAPayload",
     {{RecordKind::kNoPicture, std::vector<unsigned char>(1), kNoFile, kNonsense}}},
    {"OutOfMemoryWithAPayload",
     {{RecordKind::kOutOfMemory, std::vector<unsigned char>(4), kNoFile, kNonsense}}},
    {"TextLongerThanARecord",
     {{RecordKind::kOutput, std::vector<unsigned char>(kRecordPayloadMax + 1), kNoFile,
       kNonsense}}},
    // A single picture's rows told as they are filled, where the parent asked.
    {"RowsToldThenTheirPicture",
     {GoodStart(), Told(1), Text(RecordMeaning::kText), Told(3), Told(4),
      Whole(Gray(10, 4), FileNumbered(7), RecordMeaning::kPictureInFile)},
     UINT64_MAX, 0, true},
    {"RowsToldThenNoPicture",
     {GoodStart(), Told(2), {RecordKind::kNoPicture, {}, kNoFile, RecordMeaning::kNoPicture}},
     UINT64_MAX, 0, true},
    {"PictureStartedUnasked", {Started(Gray(10, 4), FileNumbered(7), kNonsense)}},
    {"RowsBeyondTheHeight", {GoodStart(), Told(2), Rows(5, kNonsense)}, UINT64_MAX, 0, true},
    {"RowsGoingBack", {GoodStart(), Told(3), Rows(2, kNonsense)}, UINT64_MAX, 0, true},
    {"RowsTheSameAgain", {GoodStart(), Told(3), Rows(3, kNonsense)}, UINT64_MAX, 0, true},
    {"NoRows", {GoodStart(), Rows(0, kNonsense)}, UINT64_MAX, 0, true},
    {"RowsOfNoPictureStarted", {Rows(1, kNonsense)}, UINT64_MAX, 0, true},
    {"RowsRecordLong",
     {GoodStart(), {RecordKind::kRowsFilled, std::vector<unsigned char>(5), kNoFile, kNonsense}},
     UINT64_MAX, 0, true},
    {"RowsWithAFile",
     {GoodStart(), {RecordKind::kRowsFilled, Bytes(std::uint32_t{1}), FileNumbered(7), kNonsense}},
     UINT64_MAX, 0, true},
    {"TheToldPictureInAnotherFile",
     {GoodStart(), Told(4), Whole(Gray(10, 4), FileNumbered(8), kNonsense)}, UINT64_MAX, 0, true},
    {"TheToldPictureOfAnotherPitch",
     {GoodStart(), Whole(With(Gray(10, 4), [](PictureRecord& r) { r.pitch = 16; }),
                         FileNumbered(7, 64), kNonsense)},
     UINT64_MAX, 0, true},
    {"TheToldPictureOfAnotherHeight",
     {GoodStart(), Whole(Gray(10, 3), FileNumbered(7), kNonsense)}, UINT64_MAX, 0, true},
    {"TheToldPictureAtAnotherOffset",
     {Started(Gray(10, 4), FileNumbered(7, 4096 + 48), RecordMeaning::kPictureStarted),
      Whole(With(Gray(10, 4), [](PictureRecord& r) { r.offset = 4096; }),
            FileNumbered(7, 4096 + 48), kNonsense)},
     UINT64_MAX, 0, true},
    {"TheToldPictureInline",
     {GoodStart(), Picture(Inline(Gray(10, 4)), kNoFile, kNonsense)}, UINT64_MAX, 0, true},
    {"PictureStartedInAFileNotSealed",
     {Started(Gray(10, 4), FileNumbered(7, 48, 0), kNonsense)}, UINT64_MAX, 0, true},
    {"PictureStartedInAFileTooShort",
     {Started(Gray(10, 4), FileNumbered(7, 47), kNonsense)}, UINT64_MAX, 0, true},
    {"PictureStartedWithoutAFile", {Started(Gray(10, 4), kNoFile, kNonsense)}, UINT64_MAX, 0, true},
    {"PictureStartedInline",
     {Started(Inline(Gray(10, 4)), kNoFile, kNonsense)}, UINT64_MAX, 0, true},
    {"PictureStartedTwice", {GoodStart(), Started(Gray(10, 4), FileNumbered(7), kNonsense)},
     UINT64_MAX, 0, true},
    {"PageStarted", {Pages(2), Started(Gray(10, 4), FileNumbered(7), kNonsense)}, UINT64_MAX, 0,
     true},
    {"ClaimAfterThePictureStarted",
     {GoodStart(), {RecordKind::kClaim, Bytes(ClaimRecord{10, 4, 8, 0}), kNoFile, kNonsense}},
     UINT64_MAX, 0, true},
    {"PagesAfterThePictureStarted", {GoodStart(), Pages(2, kNonsense)}, UINT64_MAX, 0, true},
    {"PictureStartedBeyondMemory",
     {Started(Gray(10, 4), FileNumbered(7), kNonsense)}, 47, 0, true},

    {"TheParentsOwnRecord", {Word(RecordKind::kPageTaken, 0, kNonsense)}},
    {"UnknownKind", {{static_cast<RecordKind>(99), {}, kNoFile, kNonsense}}},
};

// Needs no state of its own; the expectation lives in the test body, so each case starts afresh.
class ValidateRecordTest : public ::testing::TestWithParam<Case> {};

// Each step is taken for what the case says; a record found to be nonsense leaves what is
// expected as it was.
TEST_P(ValidateRecordTest, TakesEachRecordForWhatItIs) {
  const Case& c = GetParam();
  // The limits are set once, before the first step. Later steps get them only through the
  // expectation that each validated record returns.
  RecordExpectation expected;
  expected.mostPixelBytes = c.mostPixelBytes;
  expected.mostBufferedComponents = c.mostBufferedComponents;
  expected.rowsAsked = c.rowsAsked;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    // For an empty payload data() may be null, with a size of 0; kinds such as kNoPicture are
    // passed that way.
    const ValidatedRecord checked =
        ValidateRecord(step.kind, step.payload.data(), step.payload.size(), step.files, expected);
    // Fatal, since the steps after a wrong meaning would be judged from a wrong state. The casts
    // let a failure print both meanings as numbers.
    ASSERT_EQ(static_cast<int>(checked.meaning), static_cast<int>(step.meaning)) << "step " << i;
    // Compares the progress fields one by one with the state before the record, so that a refused
    // record can be seen to have moved nothing: not the page, the pixels left, nor the rows.
    if (checked.meaning == kNonsense) {
      EXPECT_EQ(checked.next.nextPage, expected.nextPage);
      EXPECT_EQ(checked.next.pixelsLeft, expected.pixelsLeft);
      EXPECT_EQ(checked.next.pageCount, expected.pageCount);
      EXPECT_EQ(checked.next.answered, expected.answered);
      EXPECT_EQ(checked.next.started, expected.started);
      EXPECT_EQ(checked.next.rowsFilled, expected.rowsFilled);
    }
    // Hands the state on. In PageRepeated, for one, the count of 3 and then page 0 lead to a state
    // in which a second page 0 is refused.
    expected = checked.next;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ValidateRecordTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Gives each case its own name in the test list, so that one can be
                           // picked with a filter, in place of a bare index.
                           return info.param.name;
                         });

// The file a picture came with is sealed before it is measured: a decoder that shrinks it
// later cannot take the pages from under the parent's mapping, and one it made unsealable is
// measured without the seals.
TEST(SealAndMeasure, HoldsTheSizeItMeasured) {
  // Without MFD_ALLOW_SEALING the kernel would refuse every seal added later, as it does for the
  // second file below.
  const UniqueFd sealable(memfd_create("pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(sealable);
  ASSERT_EQ(ftruncate(sealable.get(), 4096), 0);
  const ReceivedFiles files = SealAndMeasure(sealable.get(), 1, kPictureSeals);
  EXPECT_TRUE(files.measured);
  EXPECT_EQ(files.size, 4096U);
  // Masked, because other seals may be set as well; the next test checks the exact set.
  EXPECT_EQ(files.seals & kPictureSeals, kPictureSeals);
  // Asks the kernel itself rather than the reported seals: the file can neither shrink nor, on the
  // next line, grow.
  EXPECT_NE(ftruncate(sealable.get(), 0), 0);
  EXPECT_NE(ftruncate(sealable.get(), 8192), 0);

  // A memory file made without MFD_ALLOW_SEALING starts with F_SEAL_SEAL set, so adding any seal
  // to it fails.
  const UniqueFd unsealable(memfd_create("pixels", MFD_CLOEXEC));
  ASSERT_TRUE(unsealable);
  ASSERT_EQ(ftruncate(unsealable.get(), 4096), 0);
  const ReceivedFiles unsealed = SealAndMeasure(unsealable.get(), 1, kPictureSeals);
  EXPECT_EQ(unsealed.seals & kPictureSeals, 0U);
  // 64 lines of 64 bytes are 4096, exactly the file's size, so the refusal below cannot come from
  // a file that is too small.
  const PictureRecord record = Gray(64, 64);
  EXPECT_EQ(static_cast<int>(ValidateRecord(RecordKind::kPicture,
                                            reinterpret_cast<const unsigned char*>(&record),
                                            sizeof record, unsealed, RecordExpectation())
                                 .meaning),
            static_cast<int>(kNonsense));

  // A pipe is a valid descriptor but no memory file, and takes no seals, so it must come back as
  // not measured.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // Wrapped only after pipe2 has succeeded, as the array holds no descriptors before that; from
  // here both ends are closed on every way out.
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  EXPECT_FALSE(SealAndMeasure(readEnd.get(), 1, kPictureSeals).measured);
  // No descriptor at all, with a count of 0, is reported in the same way as one that cannot be
  // measured.
  EXPECT_FALSE(SealAndMeasure(-1, 0, kPictureSeals).measured);
}

// The seals are closed too: the decoder, which still holds the file of a page, can add none
// (a write seal that would fail the parent's next use of it, for one).
TEST(SealAndMeasure, LeavesNoSealToAdd) {
  // Both sets are tried, as a single picture and a page are sealed differently and either must end
  // up closed to further seals.
  for (const unsigned seals : {kPictureSeals, kPageSeals}) {
    // Adds the set in use to any failure message, since both rounds fail on the same lines.
    SCOPED_TRACE(seals);
    const UniqueFd file(memfd_create("pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(file);
    ASSERT_EQ(ftruncate(file.get(), 4096), 0);
    const ReceivedFiles files = SealAndMeasure(file.get(), 1, seals);
    // Compared whole, not masked: F_SEAL_SEAL is there although the caller did not ask for it, and
    // nothing else is.
    EXPECT_EQ(files.seals, seals | F_SEAL_SEAL);
    // Once F_SEAL_SEAL is set the kernel refuses any further seal with EPERM, even one the file
    // already has, so the same check holds for both sets.
    EXPECT_EQ(fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE), -1);
    EXPECT_EQ(errno, EPERM);
  }
}

}  // namespace
