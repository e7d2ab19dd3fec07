#ifndef LUMIVANE_DRIVER_INPUT_PAGES_H
#define LUMIVANE_DRIVER_INPUT_PAGES_H

#include <FreeImage.h>

// Takes the pages of an input one after the other, as DecodeInputPages finds them.
class PageReceiver {
 public:
  virtual ~PageReceiver() = default;
  // Told how many pages there are before the first is decoded; false ends the walk there.
  virtual bool Begin(int pageCount) = 0;
  // Page pageIndex (from 0), decoded; null when it could not be decoded. The picture is
  // only lent for the call: it is released before the next page is decoded. False ends the
  // walk after this page.
  virtual bool Page(int pageIndex, FIBITMAP* picture) = 0;
};

// Decodes the input that io reads from handle, of the given format, page by page, handing
// each page to receiver in order and releasing it before decoding the next, so that no
// more than one page is ever held. A TIFF has as many pages as directories; every other
// format, GIF animations and icons included, is one page, its first frame, as a plain load
// gives it. Reads through io alone: opens no file. Returns false when the walk ended early
// (the receiver said so, or a page could not be decoded), true when every page was handed
// over.
bool DecodeInputPages(FREE_IMAGE_FORMAT format, FreeImageIO* io, fi_handle handle, int flags,
                      PageReceiver& receiver);

#endif
