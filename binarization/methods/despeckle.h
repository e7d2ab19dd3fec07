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

// The same, and every component that holds no seed turns white too, whatever its size:
// seeds is a one-bit picture laid out as bits (its own pitch), a cleared bit a seed; a
// seed is meant to lie on ink, and one on paper seeds nothing. Where seeds is null every
// component is seeded, and this is RemoveSmallInk. This is the second step of a
// hysteresis threshold: bits black at the lenient threshold, seeds black at the strict one.
// Working memory: as RemoveSmallInk's, and the runs of every open component without a seed
// yet, at most the runs of the whole picture. False as for RemoveSmallInk.
bool RemoveUnseededInk(std::uint8_t* bits, std::size_t pitch, const std::uint8_t* seeds,
                       std::size_t seedsPitch, int width, int height, std::int64_t minPixels);

// The stroke width of a one-bit picture laid out as for RemoveSmallInk, measured on its runs
// of black: across, the length L at which the black pixels in horizontal runs of at most L
// pixels first reach half of all the black pixels (the median run length of a black pixel
// along its row); down, the same along the columns. Runs longer than kLongestRun count as
// kLongestRun. A stroke's thickness is about the smaller of the two: a pixel of an upright
// stroke lies in a short run across it, one of a flat stroke in a short run down. 0 and 0
// for a picture without black, -1 and -1 when memory cannot be obtained. One read of the
// picture, its rows shared in bands for threads (as ThresholdSauvola counts them; the result
// is the same for every count); working memory 12 bytes per column, a byte per 8 columns
// and 16 KB a band, and 4 bytes per column to join them.
struct StrokeWidths {
  int across;
  int down;
};
constexpr int kLongestRun = 1023;
StrokeWidths MeasureStrokeWidths(const std::uint8_t* bits, std::size_t pitch, int width, int height,
                                 int threads = 1);

#endif
