#ifndef LUMIVANE_DRIVER_DECODER_JAIL_H
#define LUMIVANE_DRIVER_DECODER_JAIL_H

#include <FreeImage.h>

#include <cstdint>
#include <utility>

#include "binarization/binarization.h"
#include "driver/input_pages.h"
#include "driver/owned_resources.h"

// A decoded picture: the library's bitmap, whose pixels may lie in a read-only mapping of
// the memory file that the decoder filled.
class DecodedPicture {
 public:
  DecodedPicture() = default;
  DecodedPicture(MemoryMapping pixels, BitmapPtr bitmap)
      : pixels_(std::move(pixels)), bitmap_(std::move(bitmap)) {}
  explicit DecodedPicture(FIBITMAP* bitmap) : bitmap_(bitmap) {}

  FIBITMAP* get() const { return bitmap_.get(); }
  explicit operator bool() const { return static_cast<bool>(bitmap_); }

  // The stopped decoder that made the picture, reaped when the picture goes: so that the
  // run waits for it, and counts its time, without waiting as it returns the picture.
  void KeepDecoder(ReapedChild decoder) { decoder_ = std::move(decoder); }

 private:
  ReapedChild decoder_;
  MemoryMapping pixels_;  // declared before the bitmap, so that it outlives the bitmap over it
  BitmapPtr bitmap_;
};

// Loads the input at path as LoadInputImage does, printing the same messages, but opens it
// only once and decodes it in a child process that can do nothing but decode (see
// ConfineDecoder). Before the child starts, this process confines itself to what saving
// needs (ConfineFilesToCurrentDirectory, EnterSandbox). When the child dies, exceeds its
// processor time or sends nonsense, one line on standard error names the input and what
// happened. Returns the picture, or none after the cause has been told.
//
// With pages, a TIFF of several pages is not returned but handed to pages one page at a
// time, as DecodeInputPages hands them over (Begin, then each page in order until one
// cannot be decoded or pages says to stop), each decoded in the child; one of a single page
// is loaded as one picture. A decoder that fails between pages is told as above, and the
// pages after it never come.
DecodedPicture LoadInputPicture(const char* path, int flags, PageReceiver* pages = nullptr);

class InputFile;

// Decodes an opened input in the confined child, as LoadInputPicture does; this process
// confines itself first only when confineThisProcess is set (a fuzzer, which writes its
// findings elsewhere, does not).
DecodedPicture DecodeInJail(InputFile& input, const char* path, int flags, bool confineThisProcess,
                            PageReceiver* pages = nullptr);

// Seconds of processor time a decode of an input of the given size may take: a floor, plus
// a cost for each pixel the header claims, counting no more pixels than the most that real
// pictures pack into a byte. Where the header cannot be read first (claimedPixels < 0), the
// floor plus a cost for each byte of input, up to the budget of the largest real picture.
double DecodeBudgetSeconds(std::uint64_t inputBytes, double claimedPixels);

// Bytes of address space a decode may use: a floor (the decoder itself, and the threads
// that a decoder may start on that many processors) plus a factor of the bytes of the
// picture that the header claims, and never more than availableBytes, all of which a
// decode whose header cannot be read first (claimedBytes < 0) may use.
double DecodeMemoryBytes(double claimedBytes, int processors, double availableBytes);

// What became of a child process.
struct ChildOutcome {
  int status = -1;         // the exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it
  int forbiddenCall = -1;  // the system call the filter stopped, if it did
};

// Runs check(fd) in a child process confined as the decoder is (ConfineDecoder), holding
// only fd (which may be -1) and its report channel; its result is the child's exit status.
// For tests of the confinement itself.
ChildOutcome RunConfined(int (*check)(int fd), int fd);

#endif
