#ifndef LUMIVANE_BINARIZATION_LOCAL_RANGE_H
#define LUMIVANE_BINARIZATION_LOCAL_RANGE_H

// Sauvola's threshold with the deviation's range taken from the page, and Wolf's variant.
// Knows nothing of any picture library.
//
// Both take, for every pixel, the mean m and sample standard deviation s of the square
// window x +- halfWindow, y +- halfWindow clipped to the picture, exactly as the plain
// Sauvola kernel does (sauvola_kernel.h), and both read the page twice: once for the page's
// figure R (and M), once to decide. Pixels darker than t are black (a cleared bit), all
// others white, a threshold that is not a number included. dst is laid out as for
// ThresholdSauvola: pixel x of scan line y in bit 7 - x % 8 of byte x / 8 of
// dst + y * dstPitch; bits past the last column keep their value. threads: as for
// ThresholdSauvola (0 for DefaultSauvolaThreads); the result is the same for every count.
// Working memory: 32 bytes per column and thread, 64 where every window has 2 to 66052
// pixels (their fast path, binarization/methods/window_rows.h), and for the percentile a
// histogram of 92 KB per thread, whatever the height and the window. All return false for a
// negative halfWindow, width, height or thread count and when memory cannot be obtained (dst then
// unspecified); an empty picture is a success with nothing written.

#include <cstddef>
#include <cstdint>

// The deviations are counted in bins of this width, in gray levels, for the percentile.
constexpr double kDeviationBinWidth = 1.0 / 64;
// A deviation is at most 127.5 * sqrt(n / (n - 1)), 180.3 for a window of two pixels.
constexpr int kDeviationBins = 181 * 64 + 1;

// The index of the bin holding the value of nearest rank p of a histogram of counts over
// bins bins: the value v[r - 1] of the values sorted in ascending order, with
// r = ceil(p / 100 * N) (at least 1), N being the total count. p in (0, 100]. -1 for an
// empty histogram.
int PercentileBin(const std::uint64_t* counts, int bins, double percentile);

// The page's deviation range of Sauvola's threshold: the percentile p (nearest rank, as
// PercentileBin) of the windows' deviations, each rounded down to a multiple of
// kDeviationBinWidth; Sauvola's own 128 where that is 0 (a page flat almost everywhere) or
// the picture has no window of two pixels. Returns a negative value when memory cannot be
// obtained or the arguments are as refused above.
double PageDeviationRange(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                          int halfWindow, double percentile, int threads = 0);

// Sauvola's threshold with a given range R of the deviation (Sauvola and Pietikainen,
// "Adaptive document image binarization", Pattern Recognition 33, 2000):
//   t = m * (1 + k * (s / R - 1)).
// With R = 128 it decides every pixel as ThresholdSauvola does.
bool ThresholdSauvolaRange(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                           int halfWindow, double weight, double range, std::uint8_t* dst,
                           std::size_t dstPitch, int threads = 0);

// The same with R = PageDeviationRange(percentile): the deviation's range from the page.
bool ThresholdSauvolaPageRange(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                               int halfWindow, double weight, double percentile, std::uint8_t* dst,
                               std::size_t dstPitch, int threads = 0);

// The page's figures of Wolf's threshold: M the darkest gray level of the page, R the
// largest deviation of any window (0 where no window has two pixels).
struct WolfFigures {
  double darkest;
  double range;
};

// Wolf's variant of Sauvola's threshold (Wolf and Jolion, "Extraction and recognition of
// artificial text in multimedia documents", Pattern Analysis and Applications 6, 2004):
//   t = (1 - k) * m + k * M + k * (s / R) * (m - M),
// M the darkest gray level of the page and R the largest deviation of its windows; where R
// is 0 (every window flat) the last term is 0.
bool ThresholdWolf(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                   int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                   int threads = 0);

// Wolf's threshold of one window, with ratio s / R; the kernel decides with it.
inline double WolfThresholdOfRatio(double mean, double ratio, double weight,
                                   const WolfFigures& page) {
  // t = (1 - k) m + k M + k (s / R) (m - M)
  return (1 - weight) * mean + weight * page.darkest + weight * ratio * (mean - page.darkest);
}
inline double WolfThreshold(double mean, double deviation, double weight, const WolfFigures& page) {
  return WolfThresholdOfRatio(mean, page.range > 0 ? deviation / page.range : 0.0, weight, page);
}

// Sauvola's threshold of one window with range R.
inline double SauvolaRangeThreshold(double mean, double deviation, double weight, double range) {
  // t = m * (1 + k * (s / R - 1))
  return ((deviation / range - 1) * weight + 1) * mean;
}

#endif
