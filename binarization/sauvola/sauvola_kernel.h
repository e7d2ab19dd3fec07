#ifndef LUMIVANE_BINARIZATION_SAUVOLA_KERNEL_H
#define LUMIVANE_BINARIZATION_SAUVOLA_KERNEL_H

#include <cstddef>
#include <cstdint>

#include "binarization/bands_decided.h"

// Sauvola thresholding on raw buffers; knows nothing of any picture library.
// Sauvola and Pietikainen, "Adaptive document image binarization", Pattern Recognition 33, 2000.
//
// src: width by height gray bytes, scan line y starting at src + y * srcPitch (pitch in
// bytes). dst: the one-bit result, scan line y starting at dst + y * dstPitch, pixel x in
// bit 7 - x % 8 of byte x / 8; a set bit is white, a cleared bit black. Only the bits of
// columns 0 to width - 1 are written: the rest of every output byte keeps its value.
//
// halfWindow: the window of pixel (x, y) is the square x +- halfWindow, y +- halfWindow,
// clipped to the picture. weight: Sauvola's k.
//
// The arithmetic is IEEE double rounded to nearest, whatever floating-point environment the
// caller has set: the kernel computes in the default one and gives the caller's back.
// threads: how many threads share the work, deciding bands of consecutive rows
// (BandsForThreads, never more bands than rows); 0 for DefaultSauvolaThreads. The result is the
// same for every count. A thread that cannot be started leaves its band to the calling thread.
//
// Working memory is a few dozen bytes per column and thread, whatever the height and the
// window, and no more than kBandsMemoryBytes (bands.h) whatever the count: a count whose
// bands would hold more is cut to those that fit (one at least). Returns false, with dst
// unspecified, when that memory cannot be obtained, and for a negative halfWindow, width, height or
// thread count; an empty picture is a success with nothing written.
bool ThresholdSauvola(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                      int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                      int threads = 0);

// ThresholdSauvola, telling told (which may be null) of each band as it finishes. Where
// arriving is given, the bands are decided from the last up, kBandsPerFollowingThread a
// thread, each once its rows are filled: no scan line is read before WaitFrom has said it is
// there, and the kernel fails where WaitFrom does. The result is the same.
bool ThresholdSauvolaTelling(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                             int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                             int threads, const BandsDecided* told,
                             const RowsArriving* arriving = nullptr);
constexpr std::int64_t kBandsPerFollowingThread = 4;

// What starting one more thread costs, in pixels of one thread's work (some 30 us, measured
// against about 2 ns a pixel). On T threads a picture of P pixels then takes about P / T + T
// such costs, least at T = sqrt(P / cost): one thread below 4 costs' worth of pixels (a
// picture of 256 by 256), all of a 15-processor machine from 3.7 megapixels on.
constexpr std::int64_t kSauvolaThreadCostPixels = 1 << 14;

// The threads that share a width by height picture's work on usable processors: asked, a
// count forced (LUMIVANE_THREADS), or for 0 those that pay, sqrt(pixels /
// kSauvolaThreadCostPixels). Never more than usable, nor than the rows: bands beyond the
// processors are decided no sooner, and each holds working memory of its own. At least 1.
int ThreadsFor(std::int64_t width, std::int64_t height, int asked, int usable);

// The bands that threads threads decide, each thread taking the next band no thread has
// taken until none is left: one each where they have the usable processors to themselves
// beside others threads of other processes; where those would share the processors with
// them, kBandsPerSharedThread each, so that a thread kept waiting for its processor holds
// the picture back by a small band, not by a whole thread's share. (More bands cost more
// work where each sums its first window's rows, or the bands' start-up sums: 4 a thread
// made window 1001 slower than 2.)
constexpr std::int64_t kBandsPerSharedThread = 2;
std::int64_t BandsForThreads(int threads, int others, int usable);

// The threads that pay for a width by height picture: ThreadsFor(width, height, 0,
// UsableProcessors()).
int DefaultSauvolaThreads(int width, int height);

// The threshold of a window, t = m * (1 + weight * (s / 128 - 1)), from its exact sums: sum
// and squareSum are the sums of the window's values and of their squares, area its pixel
// count (at least 1). In the caller's rounding mode; the kernel calls it rounding to nearest.
double SauvolaThreshold(std::uint64_t sum, std::uint64_t squareSum, std::uint64_t area,
                        double weight);

// The decision for one pixel from its window's sums: true when the pixel is white, that is
// when it is not below SauvolaThreshold. Every path of the kernel decides as this does.
bool IsWhiteSauvola(std::uint64_t sum, std::uint64_t squareSum, std::uint64_t area, double weight,
                    std::uint8_t pixel);

// The kernel's implementations, for the tests and benchmarks that compare them. All of them
// stream the rows, keeping each column's sums over the window's rows, and decide every
// pixel identically. The tool itself always runs kAuto: kAvx2Single where the processor
// has AVX2, else kExact32, each falling back as below.
enum class SauvolaPath {
  kAuto,
  // The exact arithmetic for every pixel, on 32-bit column sums. Where a window may have
  // more than 2^32 / 255^2 rows (66052), it runs as kExact64.
  kExact32,
  // The exact arithmetic for every pixel, on 64-bit column sums: serves any picture.
  kExact64,
  // AVX2: a single-precision estimate with a proven bound decides each pixel, the exact
  // arithmetic those within the bound of their threshold. Runs as kExact32 where a window's
  // sums could pass its 32-bit lanes (windows of 33026 rows or more, or of 16843009 pixels
  // or more) and for weights that are not finite or, other than 0, outside [2^-40, 2^40]
  // in magnitude.
  kAvx2Bound,
  // AVX2: as kAvx2Bound, but the window sums slide in 32-bit lanes and the estimate with its
  // bound is single precision, eight pixels per instruction. Runs as kAvx2Bound where a
  // window's sum of values could reach 2^31 (windows of 8421505 pixels or more), and where
  // a window of more than 131071 pixels has columns too tall for eight differences of
  // their square sums to stay within 31 bits (4129 rows or more).
  kAvx2Single,
};

// Whether this processor can run path.
bool SauvolaPathAvailable(SauvolaPath path);

// ThresholdSauvola on a given path; false also when the path is not available here.
bool ThresholdSauvolaOnPath(SauvolaPath path, const std::uint8_t* src, std::size_t srcPitch,
                            int width, int height, int halfWindow, double weight, std::uint8_t* dst,
                            std::size_t dstPitch, int threads = 0);

#endif
