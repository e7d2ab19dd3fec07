#include "jail/png_rows.h"

#include <png.h>

#include "jail/library_function.h"

namespace {

using ReadImage = void (*)(png_structrp, png_bytepp);
using ReadUpdateInfo = void (*)(png_structrp, png_inforp);

ReadImage LibraryReadImage() {
  static const ReadImage function = LibraryFunction<ReadImage>("png_read_image");
  return function;
}

ReadUpdateInfo LibraryReadUpdateInfo() {
  static const ReadUpdateInfo function = LibraryFunction<ReadUpdateInfo>("png_read_update_info");
  return function;
}

thread_local PngRowWatcher* watching = nullptr;
// The read whose description png_read_update_info last completed on this thread, while a
// watcher was set: png_read_image is given only the read, and its rows, interlace and height
// are the description's. Taken by the next png_read_image, so that it is never used for
// another read at the same address.
thread_local png_structrp describedRead = nullptr;
thread_local png_inforp description = nullptr;

}  // namespace

extern "C" {

void png_read_update_info(png_structrp read, png_inforp info) {
  LibraryReadUpdateInfo()(read, info);
  // Not reached where libpng fails the read: it jumps back to the library.
  if (watching != nullptr) {
    describedRead = read;
    description = info;
  }
}

void png_read_image(png_structrp read, png_bytepp rows) {
  PngRowWatcher* const watcher = watching;
  png_inforp const info = read != nullptr && read == describedRead ? description : nullptr;
  describedRead = nullptr;
  description = nullptr;
  if (watcher == nullptr || info == nullptr || rows == nullptr ||
      png_get_interlace_type(read, info) != PNG_INTERLACE_NONE) {
    LibraryReadImage()(read, rows);
    return;
  }
  // What png_read_image does for a PNG that is not interlaced: one pass, every row in order,
  // the reading started by the first row where png_read_update_info has not started it.
  const png_uint_32 height = png_get_image_height(read, info);
  if (png_set_interlace_handling(read) != 1) {
    LibraryReadImage()(read, rows);
    return;
  }
  for (png_uint_32 row = 0; row < height; ++row) {
    png_read_row(read, rows[row], nullptr);
    watcher->RowsFilled(rows, row + 1, height);
  }
}

}  // extern "C"

void WatchPngRows(PngRowWatcher* watcher) { watching = watcher; }

void FindLibraryPngReading() {
  LibraryReadImage();
  LibraryReadUpdateInfo();
}
