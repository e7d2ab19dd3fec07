/*
 * Turns a gray page into a bilevel one by comparing each pixel with a threshold made from the mean
 * and deviation of the window around it, scaled by figures taken from the whole page. The work
 * runs in two passes over bands of rows: the first gathers a histogram or an extreme for each
 * band, these are merged once the bands have finished, and the second decides the pixels with the
 * merged figure. In both passes WindowRowsServe chooses between the integer window sums and the
 * general stream of moments. Bands share no mutable figures while they run, so the merge is the
 * one place where their results meet.
 */
#include "binarization/methods/local_range.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "binarization/bands.h"
#include "binarization/methods/fast_windows.h"
#include "binarization/methods/window_rows.h"
#include "binarization/methods/window_statistics.h"

namespace {

// Stands in wherever the page yields no positive figure, so a PageDeviationRange that succeeds is
// above 0, as ThresholdSauvolaRange demands of its range.
constexpr double kSauvolaRange = 128;

// Zeros pass: callers handle an empty picture themselves afterwards, and a halfWindow of 0 means
// windows of one pixel.
bool Refused(int width, int height, int halfWindow, int threads) {
  return width < 0 || height < 0 || halfWindow < 0 || threads < 0;
}

// Decides every pixel by threshold(mean, deviation), band by band.
template <typename Threshold>
bool DecideByWindows(const GrayView& picture, int halfWindow, std::uint8_t* dst,
                     std::size_t dstPitch, int threads, Threshold threshold) {
  const int bands = BandsFor(picture.width, picture.height, threads);
  return RunInBands(picture.height, bands, [&](int, int first, int end) {
    // The whole picture goes in with the row range, since windows near a band's edge reach into
    // rows of its neighbours.
    return StreamWindowMoments(
        picture, halfWindow, first, end, [&](int y, const double* mean, const double* deviation) {
          const std::uint8_t* row = picture.Row(y);
          // A threshold that is not a number compares false:
          // the pixel stays white.
          PackRow(dst + static_cast<std::size_t>(y) * dstPitch, picture.width,
                  [&](int x) { return !(threshold(mean[x], deviation[x]) > row[x]); });
          return true;
        });
  });
}

}  // namespace

// Totals the counts, then walks them until the running sum reaches the rank. With counts 3, 0, 5,
// 2 and percentile 50 the rank is 5, the sums run 3, 3, 8, and bin 2 is returned.
int PercentileBin(const std::uint64_t* counts, int bins, double percentile) {
  std::uint64_t total = 0;
  for (int bin = 0; bin < bins; ++bin) total += counts[bin];
  if (total == 0) return -1;
  const double rankReal = std::ceil(percentile / 100 * static_cast<double>(total));
  // A rank of 0 would be met by bin 0 even when that is empty, and one above total by no bin, so
  // the rank is held between 1 and total.
  const std::uint64_t rank =
      rankReal < 1 ? 1 : std::min(total, static_cast<std::uint64_t>(rankReal));
  std::uint64_t seen = 0;
  for (int bin = 0; bin < bins; ++bin) {
    seen += counts[bin];
    if (seen >= rank) return bin;
  }
  return bins - 1;
}

double PageDeviationRange(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                          int halfWindow, double percentile, int threads) {
  // Written as a negated range test so that a percentile that is not a number is refused too.
  if (Refused(width, height, halfWindow, threads) || !(percentile > 0 && percentile <= 100)) {
    return -1;
  }
  if (width == 0 || height == 0) return kSauvolaRange;
  const GrayView picture{src, srcPitch, width, height};
  // One histogram per band, summed afterwards.
  const int bands = BandsFor(width, height, threads);
  std::vector<std::vector<std::uint64_t>> histograms;
  try {
    // Sized before the bands start, so that each band touches its own element alone and the outer
    // vector never moves under them.
    histograms.resize(static_cast<std::size_t>(bands));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const bool counted = RunInBands(height, bands, [&](int band, int first, int end) {
    std::vector<std::uint64_t>& counts = histograms[static_cast<std::size_t>(band)];
    // Caught here so that the failure leaves the band as a plain false, like that of the streams.
    try {
      counts.assign(kDeviationBins, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // On this path every window has at least two pixels, so no deviation needs the test for a
    // missing number made below.
    if (WindowRowsServe(width, height, halfWindow)) {
      return CountDeviationBins(picture, halfWindow, first, end, kDeviationBinWidth, counts.data(),
                                kDeviationBins);
    }
    return StreamWindowMoments(
        picture, halfWindow, first, end, [&](int, const double*, const double* deviation) {
          for (int x = 0; x < width; ++x) {
            // Not a number: a one-pixel window, which has no deviation.
            if (!(deviation[x] >= 0)) continue;
            // Rounded down by truncation, the deviation being at least 0 and far below
            // 2^63 bins: no call to floor a pixel.
            const auto bin = static_cast<std::int64_t>(deviation[x] / kDeviationBinWidth);
            // A deviation of 10.03 gives 641.92, so bin 641.
            ++counts[static_cast<std::size_t>(std::min<std::int64_t>(bin, kDeviationBins - 1))];
          }
          return true;
        });
  });
  if (!counted) return -1;
  std::vector<std::uint64_t> total(kDeviationBins, 0);
  for (int band = 0; band < bands; ++band) {
    const std::vector<std::uint64_t>& counts = histograms[static_cast<std::size_t>(band)];
    for (int bin = 0; bin < kDeviationBins; ++bin)
      total[static_cast<std::size_t>(bin)] += counts[static_cast<std::size_t>(bin)];
  }
  const int bin = PercentileBin(total.data(), kDeviationBins, percentile);
  // Gives the bin's lower edge: bin 641 becomes 10.015625. Bin 0 and the -1 of an empty histogram
  // both take the fallback, as the threshold divides by this figure.
  return bin > 0 ? bin * kDeviationBinWidth : kSauvolaRange;
}

bool ThresholdSauvolaRange(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                           int halfWindow, double weight, double range, std::uint8_t* dst,
                           std::size_t dstPitch, int threads) {
  // The negated test also refuses a range that is not a number.
  if (Refused(width, height, halfWindow, threads) || !(range > 0)) return false;
  if (width == 0 || height == 0) return true;
  const NearestRounding rounding;
  const GrayView picture{src, srcPitch, width, height};
  if (WindowRowsServe(width, height, halfWindow)) {
    return RunInBands(height, BandsFor(width, height, threads), [&](int, int first, int end) {
      return DecideSauvolaRangeWindows(picture, halfWindow, first, end, dst, dstPitch, weight,
                                       range);
    });
  }
  return DecideByWindows(picture, halfWindow, dst, dstPitch, threads,
                         [&](double mean, double deviation) {
                           // With mean 100, deviation 32, weight 0.5 and range 128 the threshold
                           // is 62.5: a pixel of 62 turns black, one of 63 stays white.
                           return SauvolaRangeThreshold(mean, deviation, weight, range);
                         });
}

bool ThresholdSauvolaPageRange(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                               int halfWindow, double weight, double percentile, std::uint8_t* dst,
                               std::size_t dstPitch, int threads) {
  const NearestRounding rounding;
  const double range =
      PageDeviationRange(src, srcPitch, width, height, halfWindow, percentile, threads);
  // Negative marks failure only; an empty picture yields the fallback range and then succeeds with
  // nothing written.
  if (range < 0) return false;
  return ThresholdSauvolaRange(src, srcPitch, width, height, halfWindow, weight, range, dst,
                               dstPitch, threads);
}

bool ThresholdWolf(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                   int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                   int threads) {
  if (Refused(width, height, halfWindow, threads)) return false;
  if (width == 0 || height == 0) return true;
  const NearestRounding rounding;
  const GrayView picture{src, srcPitch, width, height};
  const int bands = BandsFor(width, height, threads);
  // Settled once, so that measuring and deciding take the same path.
  const bool fast = WindowRowsServe(width, height, halfWindow);
  std::vector<WolfFigures> bandFigures;
  try {
    // 255 and 0 are the neutral starts for a minimum and a maximum.
    bandFigures.assign(static_cast<std::size_t>(bands), WolfFigures{255, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool measured = RunInBands(height, bands, [&](int band, int first, int end) {
    WolfFigures& figures = bandFigures[static_cast<std::size_t>(band)];
    // In whole levels, as the pixels are: the least of them is exact either way.
    std::uint8_t darkest = 255;
    for (int y = first; y < end; ++y) {
      const std::uint8_t* row = picture.Row(y);
      for (int x = 0; x < width; ++x) darkest = std::min(darkest, row[x]);
    }
    figures.darkest = darkest;
    // The largest variance, then its root: the largest deviation, without a root a pixel.
    double most = 0;
    const bool streamed = fast ? MostWindowVariance(picture, halfWindow, first, end, &most)
                               : StreamWindowMoments<WindowFigures::kVariance>(
                                     picture, halfWindow, first, end,
                                     [&](int, const double*, const double* variance) {
                                       for (int x = 0; x < width; ++x) {
                                         // A one-pixel window's variance, not a number, is skipped.
                                         if (variance[x] > most) most = variance[x];
                                       }
                                       return true;
                                     });
    figures.range = std::sqrt(most);
    return streamed;
  });
  if (!measured) return false;
  // Every band must be merged before any pixel is decided, since each threshold uses the page's
  // figures. Bands with (40, 20) and (55, 30) give darkest 40 and range 30.
  WolfFigures page{255, 0};
  for (int band = 0; band < bands; ++band) {
    page.darkest = std::min(page.darkest, bandFigures[static_cast<std::size_t>(band)].darkest);
    page.range = std::max(page.range, bandFigures[static_cast<std::size_t>(band)].range);
  }
  if (fast) {
    return RunInBands(height, bands, [&](int, int first, int end) {
      return DecideWolfWindows(picture, halfWindow, first, end, dst, dstPitch, weight, page);
    });
  }
  // With those figures, weight 0.5 and mean 100, a deviation of 15 gives 50 + 20 + 15 = 85; a flat
  // window gives 70, and one at the full range gives the mean itself.
  return DecideByWindows(
      picture, halfWindow, dst, dstPitch, threads,
      [&](double mean, double deviation) { return WolfThreshold(mean, deviation, weight, page); });
}
