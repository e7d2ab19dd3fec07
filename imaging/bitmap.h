#ifndef LUMIVANE_IMAGING_BITMAP_H
#define LUMIVANE_IMAGING_BITMAP_H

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
