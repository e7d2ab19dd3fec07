#ifndef LUMIVANE_DRIVER_INPUT_LOADER_H
#define LUMIVANE_DRIVER_INPUT_LOADER_H

#include <FreeImage.h>

#include "driver/input_file.h"
#include "driver/input_pages.h"

// Told what a picture's header claims before its pixels are decoded.
class LoadObserver {
 public:
  virtual void Claimed(unsigned width, unsigned height, unsigned bitsPerPixel) = 0;

 protected:
  ~LoadObserver() = default;
};

// The bytes of a picture of the given size and depth, scan lines padded to 32 bits as the
// library pads them; in double, as a header's claim can overflow any integer type.
double ClaimedPictureBytes(unsigned width, unsigned height, unsigned bitsPerPixel);

// Loads the picture from an opened input, its format found from the content and, failing
// that, from path, which also names the input in messages. Returns the picture, owned by
// the caller, or null. When the library fails to load a recognised format it prints
// "File \"<path>\" not found." on standard output; when no readable format is found, or the
// header claims more memory than there is, it prints nothing there and names the cause on
// standard error. observer, unless null, hears the header's claim.
FIBITMAP* LoadPictureFrom(InputFile& input, const char* path, int flags, LoadObserver* observer);

// Hands the pages of an opened input to receiver as DecodeInputPages does, reading the input
// alone, when its content is a TIFF whose first page claims no more memory than there is;
// the look-ahead at its format and pages prints nothing. Returns false when the input is no
// such TIFF, or the walk ended early.
bool DecodePagesFrom(InputFile& input, int flags, PageReceiver& receiver);

// Tells why an input could not be opened, as a load of it would have: where its name gives
// a readable format, the library's report of the failed open and "File \"<path>\" not
// found." on standard output; otherwise one line on standard error.
void ReportInputOpeningFailure(const char* path, InputOpening opening, int error);

#endif
