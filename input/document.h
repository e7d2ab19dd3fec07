#ifndef LUMIVANE_INPUT_DOCUMENT_H
#define LUMIVANE_INPUT_DOCUMENT_H

// input/: the input picture, opened once, and the document it holds. What is where:
//   document.h        InputDocument: the format found, the header's claim read before any
//                     decoding, and the pages of the document; LoadObserver, which hears
//                     the claim.
//   input_file.h      InputFile: a file read in place, or a pipe or device read whole once.
//   tiff_pages.h      The pages of a TIFF of several pages, taken one after the other.

#include <FreeImage.h>

#include <cstddef>

#include "input/input_file.h"
#include "input/tiff_pages.h"

// Told what a picture's header claims before its pixels are decoded. A callback, and the one
// call that runs from input/ to a layer above it: the decoder (jail/decoder.cpp) implements
// it to send the claim to its parent, without input/ including anything of jail/.
class LoadObserver {
 public:
  virtual void Claimed(unsigned width, unsigned height, unsigned bitsPerPixel) = 0;

 protected:
  ~LoadObserver() = default;
};

// The bytes of a picture of the given size and depth, scan lines padded to 32 bits as the
// library pads them; in double, as a header's claim can overflow any integer type.
double ClaimedPictureBytes(unsigned width, unsigned height, unsigned bitsPerPixel);

// An opened input taken as a document of one page or several: its format found, its
// header's claim read and its pages counted once, by Open, reading the input alone.
class InputDocument {
 public:
  // path names the input in messages and gives its format where the content does not; it
  // and input must outlive the object.
  InputDocument(InputFile& input, const char* path, int flags)
      : input_(input), path_(path), flags_(flags) {}
  InputDocument(const InputDocument&) = delete;
  InputDocument& operator=(const InputDocument&) = delete;

  // Finds the format, from the content and, failing that, from the name; reads what the
  // header claims where the format can be read header first; counts the pages of a TIFF.
  // observer, unless null, hears the claim of a document of one page (or of one whose claim
  // is refused). Returns false, after naming the cause on standard error, when no readable
  // format is found or the header claims more memory than there is, or more than an input
  // of this size could hold.
  bool Open(LoadObserver* observer);

  // The pages, once Open succeeded: at least 1. A TIFF has as many pages as directories;
  // every other format, GIF animations and icons included, is one page, its first frame.
  int pageCount() const { return pages_.count() > 1 ? pages_.count() : 1; }

  // The one page of a document of one page, decoded as a plain load decodes it. Returns the
  // picture, owned by the caller, or null after the library's reports and "File \"<path>\"
  // not found." on standard output, and one line on standard error: that the file exists,
  // the format it was decoded as, how that was chosen, and the library's last report.
  FIBITMAP* DecodePicture();

  // Whether page index (from 0) records its resolution, where FreeImage could give one of
  // its own: false for a TIFF page without resolution fields, which FreeImage reads as
  // 300 dpi. True for every other page and format, whose resolution is as FreeImage reads it.
  bool RecordsResolution(int index) const {
    return format_ != FIF_TIFF || pages_.RecordsResolution(index);
  }

  // Whether the decoder, having just given the picture, ran past the end of the input
  // (DecoderRanPastTheEnd), by the input's reads since it forgot the last.
  bool RanPastTheEnd();

  // Hands the pages of a document of several pages to receiver as TiffPages::Decode does.
  bool DecodePages(PageReceiver& receiver) { return pages_.Decode(receiver); }

 private:
  InputFile& input_;
  const char* path_;
  int flags_;
  FREE_IMAGE_FORMAT format_ = FIF_UNKNOWN;
  bool formatByName_ = false;  // the content gave no format; the name did
  TiffPages pages_;
};

// Whether the library's decoder of format, having given a picture, wanted bytes past the
// end of the input, by the reads it made (shortReads that the input could not fill wholly,
// emptyReads of them that got nothing) and the input's first bytes: a file cut short, whose
// missing part the library leaves gray (JPEG, after a warning) or black (PNM, uncompressed
// TARGA and BMP of 16 to 32 bits, without a word) instead of failing. These decoders read no
// further than the picture's end: the JPEG decoder reads ahead in blocks, a last one short,
// and asks again only when it has run out; the others read what the picture's rows hold.
bool DecoderRanPastTheEnd(FREE_IMAGE_FORMAT format, std::size_t shortReads, std::size_t emptyReads,
                          const unsigned char* first, std::size_t firstLength);

// Whether an input of which these are the first bytes may be a picture that can be read:
// where its name gives a format (as CUT and WBMP are known only by their name), where the
// library tells a format from these bytes, or where they begin as a camera's raw picture
// does. The library's raw decoder is not asked: it would parse the bytes, here, before any
// jail, and it takes any bytes whatever of some sizes for some camera's sensor. So a raw
// picture known neither by its signature nor by its name is read from a file.
bool FirstBytesMayBeAPicture(const unsigned char* first, std::size_t size, const char* path);

// Tells why an input could not be opened, as a load of it would have: where its name gives
// a readable format, the library's report of the failed open and "File \"<path>\" not
// found." on standard output (and, for a file that is there, why on standard error);
// otherwise one line on standard error.
void ReportInputOpeningFailure(const char* path, InputOpening opening, int error);

// Prints "File \"<path>\" not found." on standard output: what a load that failed says.
void ReportPictureNotFound(const char* path);

// Tells on standard error that the input is of no picture format that can be read, from its
// first bytes (length of them at start): a PDF is told so, with a command that extracts its
// pages as pictures.
void ReportNoPictureFormat(const char* path, const void* start, std::size_t length);

#endif
