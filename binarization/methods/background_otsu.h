#ifndef LUMIVANE_BINARIZATION_BACKGROUND_OTSU_H
#define LUMIVANE_BINARIZATION_BACKGROUND_OTSU_H

// A threshold on the page divided by its background, from the page's own histogram. Knows
// nothing of any picture library.
//
// The background is estimated at a reduced scale: the page is reduced by a whole factor f
// (each cell the lower median of an f by f block, clipped at the right and bottom edges:
// a median, not a mean, so that dense text does not darken it), the reduced page
// median-filtered over (2r + 1) by (2r + 1) cells, clipped at its edges, and the result
// interpolated bilinearly between the cells' centres back to every pixel (held at the
// nearest centre beyond the outer ones). The median of n values is their lower median, the
// value of rank floor((n - 1) / 2) from 0 in ascending order. Each pixel p over its
// background b gives the normalised level floor(255 * p / b), at most 255 (255 where b is
// 0), computed exactly in integers; level 255 holds the pixels at least as light as their
// background. Where the background is below 3/10 of the page's paper (the lower median of
// all the background's cells), the page is taken for the scanner's bed or a black border:
// level 255 there, never ink (dividing by so dark a background would make its noise look
// like faint strokes).
//
// The thresholds come from the histogram of all the levels, 255 included (PageThresholdsOf):
// Otsu's threshold t (N. Otsu, "A threshold selection method from gray-level histograms",
// IEEE Trans. Systems, Man and Cybernetics 9, 1979), taken again above t while the class up
// to t is a few dark marks rather than the ink; then a lenient threshold high a little above
// t and a strict one low twice as far below the paper as t. A pixel is black when its
// level is at most high and its 8-connected component of such pixels holds a pixel whose
// level is at most low (hysteresis: faint strokes are kept where they touch dark ones, and
// stains or show-through that never reach the strict level are dropped). This is the
// background normalisation of e.g. Lu, Su and Tan ("Document image binarization using
// background estimation and stroke edges", IJDAR 13, 2010) with a median background in
// place of their polynomial fit. The rules and their figures were chosen on real pages
// (docs/methods.md, "Methods for degraded pages").
//
// The median window must be wider than the strokes are thick (twice, where the text is
// dense), or the inside of a stroke is taken for background and comes out white:
// BackgroundSizeForStrokes sets it from the strokes measured on the page.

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

// The grid for a background of size pixels (at least 1): factor round(size / 9) (a ninth
// of .5 or more up, less down), at least 1 and at most kMaxBackgroundFactor, and radius 4.
BackgroundGrid BackgroundGridFor(int size);

// The background size for strokes w pixels thick (MeasureStrokeWidths' smaller figure):
// kStrokesPerBackground * w, at least kLeastMeasuredBackground and at most
// kMostMeasuredBackground (w of 0, a page without ink, gives the least).
constexpr int kStrokesPerBackground = 4;
constexpr int kLeastMeasuredBackground = 21;
constexpr int kMostMeasuredBackground = 301;
int BackgroundSizeForStrokes(int strokeWidth);

// Otsu's threshold of a 256-level histogram: the level t that maximises the between-class
// variance of [0, t] against [t + 1, 255], computed as (N * S(t) - n(t) * S)^2 /
// (n(t) * (N - n(t))) in double, n(t) and S(t) being the count and the sum of the levels
// up to t, N and S those of all; the smallest such t where several tie. -1 when no t splits
// the histogram into two non-empty classes (one level only, or none).
int OtsuThreshold(const std::uint64_t counts[256]);

// The same over the levels from first to 255 alone, the others left out (first below 0
// counts as 0).
int OtsuThresholdFrom(const std::uint64_t counts[256], int first);

// The thresholds of a page's histogram of normalised levels:
// - otsu: t = OtsuThreshold(counts); then, while the levels up to t hold fewer than
//   1 / kDarkMarksShare of all the pixels (a few dark marks, a black border, rather than the
//   ink), t = OtsuThresholdFrom(counts, t + 1), as long as that splits;
// - high = t + round(0.1 * (255 - t)), halves rounded up: t + (260 - t) / 10 in integers;
// - low = 2 * t - 255 (twice as far below 255 as t), or the mean level of the ink class if
//   that is higher (its pixels' levels summed and divided, rounded down), the ink class being
//   the levels from the lowest of the range the last split was taken over (0, or just above
//   the dark marks) up to t: so that ink of a narrow range of levels (a clean page, or a
//   faint even hand) still holds seeds.
// All three -1 where no t splits the histogram (one level only, or none): nothing is black.
struct PageThresholds {
  int otsu;
  int low;
  int high;
};
constexpr std::uint64_t kDarkMarksShare = 200;
PageThresholds PageThresholdsOf(const std::uint64_t counts[256]);

// The lower median of a (2 * radius + 1)-square window of every pixel, clipped at the
// edges, from src (width by height, scan lines srcPitch bytes apart) into dst (dstPitch).
// Rows shared in bands for threads (as ThresholdSauvola counts them); the result is the
// same for every count. Some 1 KB of working memory a band. False for a negative radius,
// width, height or thread count.
bool MedianFilter(const std::uint8_t* src, std::size_t srcPitch, int width, int height, int radius,
                  std::uint8_t* dst, std::size_t dstPitch, int threads = 1);

// Binarizes the page by the background-normalised hysteresis threshold above, the background
// being that of BackgroundGridFor(backgroundSize) and the thresholds PageThresholdsOf the
// histogram of the page's levels. src and dst are laid out as for ThresholdSauvola
// (sauvola_kernel.h): dst's bit 7 - x % 8 of byte x / 8 of scan line y; bits past the last
// column keep their value. threads: as for ThresholdSauvola; the result is the same for every
// count. Reads the page three times (the reduction, the histogram, the decisions), then the
// result once (RemoveUnseededInk). Working memory: the reduced page and its median, 2 bytes
// per f by f block, 17 * f * f bytes and 9 bytes per column and thread, 2 * radius + 2 rows
// of cells a thread for the median, the seeds, one bit a pixel, and the components' runs
// (despeckle.h). The components of fewer than minInk pixels are removed in the same pass,
// as RemoveSmallInk would remove them after. False for a backgroundSize below 1, a negative
// width, height or thread count, or when memory cannot be obtained; an empty picture is a
// success with nothing written.
bool ThresholdNormalisedOtsu(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                             int backgroundSize, std::uint8_t* dst, std::size_t dstPitch,
                             int threads = 0, std::int64_t minInk = 1);

#endif
