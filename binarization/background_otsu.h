#ifndef LUMIVANE_BINARIZATION_BACKGROUND_OTSU_H
#define LUMIVANE_BINARIZATION_BACKGROUND_OTSU_H

// A global threshold on the page divided by its background. Knows nothing of any picture
// library.
//
// The background is estimated at a reduced scale: the page is reduced by a whole factor f
// (each cell the rounded mean of an f by f block, clipped at the right and bottom edges),
// the reduced page median-filtered over (2r + 1) by (2r + 1) cells, clipped at its edges,
// and the result interpolated bilinearly between the cells' centres back to every pixel
// (held at the nearest centre beyond the outer ones). The median of a window of n cells is
// its lower median, the value of rank floor((n - 1) / 2) from 0 in ascending order. Each
// pixel p over its background b gives the normalised level floor(255 * p / b), at most 255
// (255 where b is 0), computed exactly in integers. Level 255 holds the pixels at least as
// light as their background, paper by the estimate's own account; one threshold t is
// chosen on the histogram of the levels below 255 by Otsu's method (N. Otsu, "A threshold selection
// method from gray-level histograms", IEEE Trans. Systems, Man and Cybernetics 9, 1979), and a
// pixel is black when its level is at most t (none is where no t splits that histogram). This is
// the background normalisation of e.g. Lu, Su and Tan
// ("Document image binarization using background estimation and stroke edges", IJDAR 13,
// 2010) with a median background in place of their polynomial fit.
//
// The median window must be wider than the strokes are thick (twice, where the text is
// dense), or the inside of a stroke is taken for background and comes out white.

#include <cstddef>
#include <cstdint>

// How the background of a given size in pixels is estimated: a reduction by factor and a
// median over (2 * radius + 1) cells, so that factor * (2 * radius + 1) is about the size.
struct BackgroundGrid {
  int factor;  // pixels per cell along each side, 1 to kMaxBackgroundFactor
  int radius;  // cells, kBackgroundRadius (0 for a size below 2 * kBackgroundRadius + 1)
};
constexpr int kBackgroundRadius = 4;
constexpr int kMaxBackgroundFactor = 64;  // keeps 255 * 255 * (2f)^2 within 32 bits

// The grid for a background of size pixels (at least 1): factor round(size / 9), at least
// 1 and at most kMaxBackgroundFactor, and radius 4.
BackgroundGrid BackgroundGridFor(int size);

// Otsu's threshold of a 256-level histogram: the level t that maximises the between-class
// variance of [0, t] against [t + 1, 255], computed as (N * S(t) - n(t) * S)^2 /
// (n(t) * (N - n(t))) in double, n(t) and S(t) being the count and the sum of the levels
// up to t, N and S those of all; the smallest such t where several tie. -1 when no t splits
// the histogram into two non-empty classes (one level only, or none).
int OtsuThreshold(const std::uint64_t counts[256]);

// The lower median of a (2 * radius + 1)-square window of every pixel, clipped at the
// edges, from src (width by height, scan lines srcPitch bytes apart) into dst (dstPitch).
// Huang's running histogram: some 1 KB of working memory. False for a negative radius,
// width or height.
bool MedianFilter(const std::uint8_t* src, std::size_t srcPitch, int width, int height, int radius,
                  std::uint8_t* dst, std::size_t dstPitch);

// Binarizes the page by the background-normalised global threshold, the background being
// that of BackgroundGridFor(backgroundSize). src and dst are laid out as for ThresholdSauvola
// (sauvola_kernel.h): dst's bit 7 - x % 8 of byte x / 8 of scan line y; bits past the last
// column keep their value. threads: as for ThresholdSauvola; the result is the same for every
// count. Reads the page three times (the reduction, the histogram, the decisions). Working
// memory: the reduced page and its median, 2 bytes per f by f block, and 9 bytes per column
// and thread. False for a backgroundSize below 1, a negative width, height or thread count,
// or when memory cannot be obtained; an empty picture is a success with nothing written.
bool ThresholdNormalisedOtsu(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                             int backgroundSize, std::uint8_t* dst, std::size_t dstPitch,
                             int threads = 0);

#endif
