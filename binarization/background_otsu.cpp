/*
 * Turns a grey picture into black and white bits by dividing each pixel by an estimate of the
 * background around it and splitting the quotients at one threshold. ThresholdNormalisedOtsu
 * drives the steps: a grid is chosen, the page is reduced to block means, a median filter removes
 * the strokes, and two banded passes over the rows follow. The first pass counts levels into
 * histograms, the second writes the bits, and the threshold is found between them. Both passes
 * interpolate the background afresh, row by row, so no full-size copy of it is kept.
 */
#include "binarization/background_otsu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "binarization/bands.h"
#include "binarization/window_statistics.h"

namespace {

constexpr int kLevels = 256;

// Changes a single bit and keeps the other seven of its byte. For x = 10 the byte is 1 and the
// mask 0x80 >> 2 = 0x20.
void WriteBit(std::uint8_t* out, int x, bool white) {
  const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
  out[x >> 3] = static_cast<std::uint8_t>(white ? (out[x >> 3] | mask) : (out[x >> 3] & ~mask));
}

// The sum is taken in 64 bits so that an a near the top of int does not overflow. 100 pixels in
// cells of 9 give 108 / 9 = 12 cells, the last one partial.
int CeilDiv(int a, int b) { return static_cast<int>((static_cast<std::int64_t>(a) + b - 1) / b); }

// Where pixel coordinate x falls between the cells' centres: the cells on either side and
// the weight of the second, out of 2 * factor. Pixel x's centre is 2x + 1 in half pixels,
// cell j's centre 2jf + f.
struct Between {
  int first;
  int second;
  std::uint32_t secondWeight;
};
// With factor 4, pixel 5 has its centre at 11 and the cells theirs at 4 and 12: offset is 7 and
// span 8, so cell 1 weighs 7 of 8 and cell 0 the remaining 1.
Between BetweenCentres(int x, int factor, int cells) {
  const std::int64_t offset = 2 * static_cast<std::int64_t>(x) + 1 - factor;
  if (offset <= 0) return {0, 0, 0};
  const std::int64_t span = 2 * static_cast<std::int64_t>(factor);
  const auto first = static_cast<int>(offset / span);
  // Right of the last centre there is no second cell; without this, second would index one past
  // the end. A single cell lands here for every pixel right of its centre.
  if (first >= cells - 1) return {cells - 1, cells - 1, 0};
  return {first, first + 1, static_cast<std::uint32_t>(offset - first * span)};
}

// The reduced page: the rounded mean of every factor by factor block.
bool ReduceByMeans(const GrayView& picture, int factor, int cellsWide, int cellsHigh,
                   std::uint8_t* cells, int threads) {
  const int bands = BandsFor(cellsWide, cellsHigh, threads);
  return RunInBands(cellsHigh, bands, [&](int, int first, int end) {
    auto sums = AllocateZeroed<std::uint32_t>(static_cast<std::size_t>(cellsWide));
    if (!sums) return false;
    for (int i = first; i < end; ++i) {
      // The sums are reused for each row of cells in the band, so the previous row's must be
      // cleared first.
      std::fill(sums.get(), sums.get() + cellsWide, 0u);
      const int top = i * factor;
      const int bottom = std::min(top + factor, picture.height);
      for (int y = top; y < bottom; ++y) {
        const std::uint8_t* row = picture.Row(y);
        for (int x = 0; x < picture.width; ++x)
          sums[static_cast<std::size_t>(x / factor)] += row[x];
      }
      const auto rows = static_cast<std::uint32_t>(bottom - top);
      std::uint8_t* out = cells + static_cast<std::size_t>(i) * static_cast<std::size_t>(cellsWide);
      for (int j = 0; j < cellsWide; ++j) {
        // The last cell may be narrower: a width of 10 with factor 4 leaves it 2 columns. Since
        // cellsWide is rounded up, no cell is empty and count is never 0.
        const auto columns =
            static_cast<std::uint32_t>(std::min(factor, picture.width - j * factor));
        const std::uint32_t count = rows * columns;
        // Adding half the count rounds to nearest, halves upwards: a sum of 7 over 2 pixels gives
        // 4.
        out[j] = static_cast<std::uint8_t>((sums[static_cast<std::size_t>(j)] + count / 2) / count);
      }
    }
    return true;
  });
}

// A picture's background after BackgroundGridFor, interpolated row by row.
struct Background {
  int factor;
  int cellsWide;
  int cellsHigh;
  const std::uint8_t* cells;  // the median-filtered reduced page
  const Between* columns;     // per pixel column
  // The background of every pixel of scan line y, scaled by (2 * factor)^2, into scaled;
  // vertical holds one value per cell.
  void Row(int y, std::uint32_t* vertical, std::uint32_t* scaled, int width) const {
    // Blends down the cells first, once per cell, then across them for each pixel. Each
    // direction's weights add up to 2 * factor, and nothing is divided here, so the result carries
    // the square of that as its scale and stays exact.
    const Between rows = BetweenCentres(y, factor, cellsHigh);
    const auto span = static_cast<std::uint32_t>(2 * factor);
    const std::uint8_t* upper =
        cells + static_cast<std::size_t>(rows.first) * static_cast<std::size_t>(cellsWide);
    const std::uint8_t* lower =
        cells + static_cast<std::size_t>(rows.second) * static_cast<std::size_t>(cellsWide);
    for (int j = 0; j < cellsWide; ++j) {
      vertical[j] = upper[j] * (span - rows.secondWeight) + lower[j] * rows.secondWeight;
    }
    for (int x = 0; x < width; ++x) {
      const Between& c = columns[x];
      scaled[x] = vertical[c.first] * (span - c.secondWeight) + vertical[c.second] * c.secondWeight;
    }
  }
};

}  // namespace

BackgroundGrid BackgroundGridFor(int size) {
  const int cells = 2 * kBackgroundRadius + 1;
  // A small size keeps every pixel and shrinks the window instead: size 5 gives radius 2, a window
  // of 5 pixels.
  if (size < cells) return {1, std::max(size, 1) / 2};
  // Adding half of 9 rounds the quotient: size 100 gives 104 / 9 = 11, a window of 99 pixels. Past
  // the cap the window stays at 9 * 64 = 576 pixels.
  const int factor = std::min((size + cells / 2) / cells, kMaxBackgroundFactor);
  return {std::max(factor, 1), kBackgroundRadius};
}

// Two pixels at level 10 and two at 20 give, at t = 10, a gap of 4 * 20 - 2 * 60 = -40 and a
// spread of 1600 / 4 = 400. Levels 11 to 19 tie with it, and 10 is returned.
int OtsuThreshold(const std::uint64_t counts[256]) {
  double total = 0;
  double totalSum = 0;
  for (int level = 0; level < kLevels; ++level) {
    total += static_cast<double>(counts[level]);
    totalSum += static_cast<double>(counts[level]) * level;
  }
  int best = -1;
  double bestSpread = -1;
  double below = 0;
  double belowSum = 0;
  for (int level = 0; level < kLevels - 1; ++level) {
    below += static_cast<double>(counts[level]);
    belowSum += static_cast<double>(counts[level]) * level;
    // One class is empty here, and the division below would be by zero.
    if (below == 0 || below == total) continue;
    // (N S(t) - n(t) S)^2 / (n(t) (N - n(t))): the between-class variance times N^2.
    const double gap = total * belowSum - below * totalSum;
    const double spread = gap * gap / (below * (total - below));
    // Strictly greater, so the smallest of several tied levels is kept.
    if (spread > bestSpread) {
      bestSpread = spread;
      best = level;
    }
  }
  return best;
}

// Each row's window slides right by adding one column and removing one. src and dst must not
// overlap, since rows already written are still read for the rows below them.
bool MedianFilter(const std::uint8_t* src, std::size_t srcPitch, int width, int height, int radius,
                  std::uint8_t* dst, std::size_t dstPitch) {
  if (radius < 0 || width < 0 || height < 0) return false;
  std::array<std::uint32_t, kLevels> histogram{};
  for (int i = 0; i < height; ++i) {
    const int top = std::max(i - radius, 0);
    const int bottom = std::min(i + radius, height - 1);
    histogram.fill(0);
    auto column = [&](int j, int change) {
      for (int v = top; v <= bottom; ++v) {
        // A change of -1 becomes the largest unsigned value, and adding it wraps round to a
        // decrement.
        histogram[src[static_cast<std::size_t>(v) * srcPitch + static_cast<std::size_t>(j)]] +=
            static_cast<std::uint32_t>(change);
      }
    };
    // Loads all but the rightmost column of the first window; the loop below adds column j +
    // radius itself, so loading that one here would count it twice.
    for (int j = 0; j <= std::min(radius - 1, width - 1); ++j) column(j, 1);
    for (int j = 0; j < width; ++j) {
      if (j + radius < width) column(j + radius, 1);
      if (j - radius - 1 >= 0) column(j - radius - 1, -1);
      const int left = std::max(j - radius, 0);
      const int right = std::min(j + radius, width - 1);
      const auto count = static_cast<std::uint32_t>((right - left + 1) * (bottom - top + 1));
      // Four values give rank 1, the second smallest; nine give rank 4, the middle one.
      const std::uint32_t rank = (count - 1) / 2;
      // The level whose cumulative count first passes the rank.
      std::uint32_t seen = 0;
      int level = 0;
      // Stops within the 256 levels because the histogram holds exactly count values and rank is
      // below count.
      while (seen + histogram[static_cast<std::size_t>(level)] <= rank) {
        seen += histogram[static_cast<std::size_t>(level)];
        ++level;
      }
      dst[static_cast<std::size_t>(i) * dstPitch + static_cast<std::size_t>(j)] =
          static_cast<std::uint8_t>(level);
    }
  }
  return true;
}

bool ThresholdNormalisedOtsu(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                             int backgroundSize, std::uint8_t* dst, std::size_t dstPitch,
                             int threads) {
  if (backgroundSize < 1 || width < 0 || height < 0 || threads < 0) return false;
  if (width == 0 || height == 0) return true;
  const GrayView picture{src, srcPitch, width, height};
  const BackgroundGrid grid = BackgroundGridFor(backgroundSize);
  const int cellsWide = CeilDiv(width, grid.factor);
  const int cellsHigh = CeilDiv(height, grid.factor);
  const std::size_t cellCount =
      static_cast<std::size_t>(cellsWide) * static_cast<std::size_t>(cellsHigh);
  auto reduced = AllocateZeroed<std::uint8_t>(cellCount);
  auto median = AllocateZeroed<std::uint8_t>(cellCount);
  auto columns =
      std::unique_ptr<Between[]>(new (std::nothrow) Between[static_cast<std::size_t>(width)]);
  if (!reduced || !median || !columns) return false;
  if (!ReduceByMeans(picture, grid.factor, cellsWide, cellsHigh, reduced.get(), threads) ||
      !MedianFilter(reduced.get(), static_cast<std::size_t>(cellsWide), cellsWide, cellsHigh,
                    grid.radius, median.get(), static_cast<std::size_t>(cellsWide))) {
    return false;
  }
  // Only the median is read from here on, so the reduced page is freed before the histograms are
  // allocated.
  reduced.reset();
  for (int x = 0; x < width; ++x) columns[x] = BetweenCentres(x, grid.factor, cellsWide);
  const Background background{grid.factor, cellsWide, cellsHigh, median.get(), columns.get()};
  // 255 * p over a background scaled by (2f)^2: the pixel's level times that scale.
  const auto scale = static_cast<std::uint32_t>(4 * grid.factor * grid.factor);

  // Each band fills its rows' levels into a histogram of its own, then decides.
  const int bands = BandsFor(width, height, threads);
  std::vector<std::array<std::uint64_t, kLevels>> histograms;
  try {
    // One histogram per band lets the threads count without a lock; they are added up once all
    // have finished.
    histograms.assign(static_cast<std::size_t>(bands), std::array<std::uint64_t, kLevels>{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto scratch = [&](std::unique_ptr<std::uint32_t[]>& vertical,
                     std::unique_ptr<std::uint32_t[]>& scaled) {
    vertical = AllocateZeroed<std::uint32_t>(static_cast<std::size_t>(cellsWide));
    scaled = AllocateZeroed<std::uint32_t>(static_cast<std::size_t>(width));
    return vertical && scaled;
  };
  const bool counted = RunInBands(height, bands, [&](int band, int first, int end) {
    std::unique_ptr<std::uint32_t[]> vertical;
    std::unique_ptr<std::uint32_t[]> scaled;
    if (!scratch(vertical, scaled)) return false;
    std::array<std::uint64_t, kLevels>& counts = histograms[static_cast<std::size_t>(band)];
    for (int y = first; y < end; ++y) {
      background.Row(y, vertical.get(), scaled.get(), width);
      const std::uint8_t* row = picture.Row(y);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t b = scaled[x];
        // The scale cancels: a pixel of 100 over a background of 200 gives 25500 / 200, cut down
        // to 127.
        const std::uint32_t level =
            b == 0 ? 255 : std::min<std::uint32_t>(255u * row[x] * scale / b, 255);
        ++counts[level];
      }
    }
    return true;
  });
  if (!counted) return false;
  std::uint64_t total[kLevels] = {};
  for (const auto& counts : histograms) {
    for (int level = 0; level < kLevels; ++level)
      total[level] += counts[static_cast<std::size_t>(level)];
  }
  // Level 255 holds the pixels at least as light as their background, paper by the
  // estimate's own account: the threshold splits the darker ones.
  total[kLevels - 1] = 0;
  const int threshold = OtsuThreshold(total);
  // A threshold of -1, when nothing splits the histogram, makes this 0; no product is below 0, so
  // every pixel comes out white.
  const auto above = static_cast<std::uint32_t>(threshold + 1);
  // Reuses the band count of the first pass. If a band gets no scratch memory the result is false,
  // though other bands may already have written their rows to dst.
  return RunInBands(height, bands, [&](int, int first, int end) {
    std::unique_ptr<std::uint32_t[]> vertical;
    std::unique_ptr<std::uint32_t[]> scaled;
    if (!scratch(vertical, scaled)) return false;
    for (int y = first; y < end; ++y) {
      background.Row(y, vertical.get(), scaled.get(), width);
      const std::uint8_t* row = picture.Row(y);
      std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstPitch;
      for (int x = 0; x < width; ++x) {
        // floor(255 p / b) <= t exactly when 255 p (2f)^2 < (t + 1) b (scaled); black.
        const std::uint32_t b = scaled[x];
        // Compares products to avoid a second division per pixel. With p = 100 and b = 200, t =
        // 127 gives 25500 < 25600, black, while t = 126 gives 25500 < 25400, false, so white.
        const bool black = b != 0 && 255u * row[x] * scale < above * b;
        WriteBit(out, x, !black);
      }
    }
    return true;
  });
}
