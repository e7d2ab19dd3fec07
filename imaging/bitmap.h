#ifndef LUMIVANE_IMAGING_BITMAP_H
#define LUMIVANE_IMAGING_BITMAP_H

// imaging/: what the tool shares of FreeImage, the picture library. What is where:
//   bitmap.h          BitmapPtr, a picture released when its owner goes.
//   library_messages.h  The library's reports, framed on standard output, and muted where
//                     the tool only looks ahead.
//   diagnostics.h     The tool's own lines on standard error, and the words of the commands
//                     that its hints name.

#include <FreeImage.h>

#include <memory>

// Releases a picture with FreeImage_Unload; for std::unique_ptr.
struct BitmapUnloader {
  void operator()(FIBITMAP* bitmap) const {
    if (bitmap != nullptr) FreeImage_Unload(bitmap);
  }
};
using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapUnloader>;

#endif
