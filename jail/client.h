#ifndef LUMIVANE_JAIL_CLIENT_H
#define LUMIVANE_JAIL_CLIENT_H

#include <FreeImage.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/bitmap.h"
#include "jail/budget.h"
#include "jail/child_process.h"
#include "jail/protocol.h"
#include "system/owned_resources.h"

// jail/: the decoder's jail, where every picture is decoded in a confined child process and
// only checked records come back. What is where:
//   client.h           The parent's side: DecoderClient::Next, the seals, the watchdog and
//                      the wording of a failed decode (client.cpp, received_picture.h).
//   protocol.h         The records the child sends and ValidateRecord, their one check.
//   decoder.h          The child's side: its main, its streams as records, the page sender;
//                      decoder_memory.h puts the pixels in memory files, jpeg_scans.h
//                      reads a JPEG's markers for the room its coefficients take, and
//                      png_rows.h tells a PNG's rows as libpng fills them, both
//                      standing between the library and its callers (library_function.h).
//   budget.h           The processor-time and memory budget of a decode.
//   confinement.h      Landlock, the limits and the seccomp filters of tool and decoder.
//   child_process.h    The child process owned and reaped.

// A decoded picture: the library's bitmap, whose pixels may lie in a read-only mapping of
// the memory file that the decoder filled.
class DecodedPicture {
 public:
  DecodedPicture() = default;
  DecodedPicture(MemoryMapping pixels, BitmapPtr bitmap)
      : pixels_(std::move(pixels)), bitmap_(std::move(bitmap)) {}

  FIBITMAP* get() const { return bitmap_.get(); }
  explicit operator bool() const { return static_cast<bool>(bitmap_); }

  // Whether the file records the picture's resolution: false where the resolution the
  // picture has is the library's stand-in for none (a TIFF without resolution fields).
  bool recordsResolution() const { return recordsResolution_; }
  void SetRecordsResolution(bool recorded) { recordsResolution_ = recorded; }

  // The stopped decoder that made the picture, reaped when the picture goes: so that the
  // run waits for it, and counts its time, without waiting as it returns the picture.
  void KeepDecoder(ReapedChild decoder) { decoder_ = std::move(decoder); }

 private:
  ReapedChild decoder_;
  MemoryMapping pixels_;  // declared before the bitmap, so that it outlives the bitmap over it
  BitmapPtr bitmap_;
  bool recordsResolution_ = true;
};

// How a call of DecoderClient::Next ended.
enum class NextPage {
  kPage,        // the next page is in *page
  kPageFailed,  // the next page could not be decoded, or found no memory here; the end
  kEnd,         // every page came; the decoder is stopped
  kFailed,      // the load or the decoder failed, and the cause has been told; the end
};

// What the parent has heard from the decoder so far.
struct DecoderHeard {
  double budget = 0;  // seconds of processor time the decode may take
  int forbiddenCall = -1;
  bool outOfMemory = false;
};

// The parent's side of the decoder: the input at path, a document of one page or several,
// decoded in a child process that can do nothing but decode (see ConfineDecoder) and pulled
// from it one page at a time. When the child dies, exceeds its processor time or its time
// in real time, or sends what ValidateRecord refuses, one line on standard error names the
// input and what happened.
class DecoderClient {
 public:
  // path, and outputDirectory, the one directory this process writes in once confined,
  // must outlive the object. time gives the decode's floor of processor time and its
  // watchdog in real time (DecodeBudgetSeconds).
  explicit DecoderClient(const char* path, const char* outputDirectory = ".",
                         DecodeTime time = DecodeTime());
  ~DecoderClient();
  DecoderClient(const DecoderClient&) = delete;
  DecoderClient& operator=(const DecoderClient&) = delete;

  // Opens the input, once; confines this process to what saving needs
  // (ConfineFilesToDirectory(outputDirectory), and EnterSandbox once the child runs) and starts the
  // decoder with flags for the library's load. Returns false after the cause has been told.
  bool Start(int flags);

  // Has heard(context, width, height) called, on the calling thread of Next, as the decoder
  // claims each picture's size from its header, once the decoder has been told to decode
  // it: work that the size decides can then begin beside the decode. The claim is the
  // decoder's word, not yet checked against the picture that comes.
  void TellClaims(void (*heard)(void* context, std::uint32_t width, std::uint32_t height),
                  void* context) {
    claimHeard_ = heard;
    claimContext_ = context;
  }

  // Asks the decoder, before Start, to tell a single picture's rows as it fills them, where it
  // can (a PNG that is not interlaced, 8 bits a pixel): they are checked as they come, and
  // rowsFilled() counts them. Off unless asked.
  void FollowRows(bool follow) { followRows_ = follow; }
  // The top rows of the picture being decoded that the decoder told filled: 0 before any.
  std::uint32_t rowsFilled() const { return expected_.rowsFilled; }

  // The next page, in order: the page handed out before is released first, and the decoder
  // goes on to the next only then, so that one page at a time lives in either process. The
  // reports the decoder made for a page are printed before Next returns.
  NextPage Next(DecodedPicture* page);

  // The document's pages: 1 until the decoder told of several.
  int pageCount() const {
    return expected_.pageCount > 0 ? static_cast<int>(expected_.pageCount) : 1;
  }

 private:
  static constexpr ssize_t kTimedOut = -3;
  static constexpr std::size_t kMostHeldText = 1 << 20;

  NextPage Listen(DecodedPicture* page);
  // The next record, waiting no longer than the decoder's time allows; *descriptors is told
  // how many came with it.
  ssize_t Receive(RecordKind* kind, UniqueFd* fd, int* descriptors);
  // The next record and what it means, as ValidateRecord finds it against what is expected,
  // which it then moves on. A file that came with it is sealed before it is measured.
  ssize_t ReceiveValidated(RecordKind* kind, UniqueFd* fd, RecordMeaning* meaning);
  // A claim from the header sets the budget of processor time for the rest of the decode.
  // False when the decoder has not read the parent's last word.
  bool Claimed(const ClaimRecord& claim);
  // Sends the decoder a word of the parent's, which it reads before it sends anything else
  // but text: false when the channel holds words unread, that of a decoder that does not.
  bool Tell(RecordKind kind, const void* payload, std::size_t size);
  NextPage Take(const PictureRecord& record, int file, DecodedPicture* page);
  // The pixels of a picture sent in records, received into memory of the parent's own that
  // grows as they come: the decoder's word alone takes none. False for nonsense; true with no
  // picture for want of memory.
  bool ReceiveInline(const PictureRecord& record, DecodedPicture* picture);
  // What the decoder printed is printed once it has answered, and is dropped when it ends
  // without an answer: a crash is told in one line, as the C library's last words are not.
  // Beyond a megabyte it is printed as it comes.
  void HoldText(RecordKind kind, std::size_t size);
  void ReleaseText();
  // Ends the walk as the decoder said, its reports printed.
  NextPage EndWith(NextPage end);
  NextPage Fail(const char* what);

  const char* path_;
  const char* outputDirectory_;
  DecodeTime time_;
  std::uint64_t inputBytes_ = 0;
  ChildProcess child_;
  std::unique_ptr<unsigned char[]> payload_;
  ChildProcess::Clock::time_point waitingSince_;  // since the decoder was last waited for
  DecoderHeard heard_;
  RecordExpectation expected_;
  bool handedOut_ = false;  // a page is out, not yet taken
  std::thread givingBack_;  // gives back the last page
  bool ended_ = false;
  std::vector<std::pair<RecordKind, std::string>> held_;
  std::size_t heldBytes_ = 0;
  void (*claimHeard_)(void*, std::uint32_t, std::uint32_t) = nullptr;
  void* claimContext_ = nullptr;
  bool followRows_ = false;
};

// Runs check(fd) in a child process confined as the decoder is (ConfineDecoder), holding
// only fd (which may be -1) and its report channel; its result is the child's exit status.
// For tests of the confinement itself.
ChildOutcome RunConfined(int (*check)(int fd), int fd);

#endif
