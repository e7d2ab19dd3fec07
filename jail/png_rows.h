#ifndef LUMIVANE_JAIL_PNG_ROWS_H
#define LUMIVANE_JAIL_PNG_ROWS_H

#include <cstdint>

// How far the library has got filling a PNG's pixels. The library reads a PNG's pixels with
// libpng's png_read_image, rows given top first; it calls it, as any caller, through the
// dynamic linker, and the function defined here stands in for libpng's. With no watcher set
// it passes the call on. With one set, a PNG that is not interlaced is read as libpng would
// read it, one png_read_row after the other into the same rows, and the watcher is told the
// rows filled after each: so that what the pixels are needed for can follow the decode.
// An interlaced PNG, whose passes fill every row several times, is passed on untold.
class PngRowWatcher {
 public:
  virtual ~PngRowWatcher() = default;
  // The picture's first rows, top first, rows of height, have been written: rows is 1 to
  // height, growing by one each call. The row pointers are the library's own, at rows[i] the
  // row i from the top.
  virtual void RowsFilled(unsigned char* const* rowPointers, std::uint32_t rows,
                          std::uint32_t height) = 0;
};

// From the call on, the PNG reads of the calling thread tell watcher (which may be null: none
// are told), which must outlive its watch.
void WatchPngRows(PngRowWatcher* watcher);

// Finds libpng's own functions, to which the ones here pass each call on: before a confinement
// could stand in the way.
void FindLibraryPngReading();

#endif
