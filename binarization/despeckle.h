#ifndef LUMIVANE_BINARIZATION_DESPECKLE_H
#define LUMIVANE_BINARIZATION_DESPECKLE_H

// Removal of small ink components from a one-bit picture, after any method. Knows nothing
// of any picture library.

#include <cstddef>
#include <cstdint>

// Turns white, in place, every component of black pixels (8-connected: pixels that share
// an edge or a corner) of fewer than minPixels pixels. bits: pixel x of scan line y in bit
// 7 - x % 8 of byte x / 8 of bits + y * pitch, a cleared bit black; bits past the last
// column are neither read nor written. minPixels of 1 or less leaves the picture as it is.
//
// One pass over the rows, by union-find on the runs of black pixels: a component is
// decided when a row no longer continues it, and a small one is erased from its runs, kept
// while it is below minPixels. Working memory: the runs of two rows and those of the open
// components still below minPixels, about 8 * width * (minPixels + 8) bytes at most however
// tall the picture. False for a negative width or height, or when memory cannot be obtained
// (some of the small marks may then be gone and others not).
bool RemoveSmallInk(std::uint8_t* bits, std::size_t pitch, int width, int height,
                    std::int64_t minPixels);

#endif
