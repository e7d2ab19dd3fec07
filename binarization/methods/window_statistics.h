#ifndef LUMIVANE_BINARIZATION_WINDOW_STATISTICS_H
#define LUMIVANE_BINARIZATION_WINDOW_STATISTICS_H

// Inside the methods: the mean and the sample standard deviation of every pixel's square
// window, streamed row by row from exact integer sums. Knows nothing of any picture library.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// A gray picture on raw memory: width by height bytes, scan line y at pixels + y * pitch.
struct GrayView {
  const std::uint8_t* pixels;
  std::size_t pitch;  // bytes
  int width;
  int height;
  const std::uint8_t* Row(int y) const { return pixels + static_cast<std::size_t>(y) * pitch; }
};

// The variance of a window as the methods take it, from its exact sums s1 and s2 and its
// pixel count n, in doubles: (s2 - s1 * s1 / n) / (n - 1), a negative one (rounding alone
// can make it so, the sums being exact) taken as 0; 0 / 0, not a number, for one pixel.
inline double WindowVariance(double s1, double s2, double n) {
  const double variance = (s2 - s1 * s1 / n) / (n - 1);
  return variance < 0 ? 0 : variance;
}

template <typename T>
std::unique_ptr<T[]> AllocateZeroed(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// Calls visit(y, mean, deviation) for every row y from firstRow to endRow - 1, in order,
// mean[x] and deviation[x] being those of pixel x's window: the square x +- halfWindow,
// y +- halfWindow clipped to the picture, as Sauvola's threshold takes them. From the
// window's exact sums S1, S2 and pixel count n: mean = S1 / n, variance =
// (S2 - S1 * S1 / n) / (n - 1), a negative variance (rounding alone can make it so, the sums
// being exact) taken as 0; a one-pixel window's deviation is 0 / 0, not a number. The sums of each
// column over the window's rows are kept up to date as the window moves down, then the window
// slides across the row; all in 64-bit integers, so every figure is that of the window's own exact
// sums whatever the band. Working memory: 32 bytes per column (the sums, padded with zeros so that
// the window never needs clipping across the row, and the two rows of figures). Returns false when
// that memory cannot be obtained or visit returns false.
//
// With kFigures kVariance, deviation[x] is the variance itself, a negative one taken as 0,
// and mean[x] is unspecified: a maximum of the deviations is the square root of the
// variances' maximum, the root being correctly rounded and so never decreasing.
enum class WindowFigures { kMoments, kVariance };
template <WindowFigures kFigures = WindowFigures::kMoments, typename Visit>
bool StreamWindowMoments(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                         Visit visit) {
  const int width = picture.width;
  const int reach = std::min(halfWindow, width);
  const auto before = static_cast<std::size_t>(reach) + 1;
  const std::size_t padded =
      before + static_cast<std::size_t>(width) + static_cast<std::size_t>(reach);
  auto sumStore = AllocateZeroed<std::uint64_t>(padded);
  auto squareStore = AllocateZeroed<std::uint64_t>(padded);
  auto mean = AllocateZeroed<double>(static_cast<std::size_t>(width));
  auto deviation = AllocateZeroed<double>(static_cast<std::size_t>(width));
  if (!sumStore || !squareStore || !mean || !deviation) return false;
  std::uint64_t* columnSum = sumStore.get() + before;
  std::uint64_t* columnSquare = squareStore.get() + before;
  auto addRow = [&](int y, bool add) {
    const std::uint8_t* row = picture.Row(y);
    for (int x = 0; x < width; ++x) {
      const std::uint64_t p = row[x];
      if (add) {
        columnSum[x] += p;
        columnSquare[x] += p * p;
      } else {
        columnSum[x] -= p;
        columnSquare[x] -= p * p;
      }
    }
  };
  const std::int64_t half = halfWindow;
  auto top = [&](std::int64_t y) { return static_cast<int>(std::max<std::int64_t>(y - half, 0)); };
  auto bottom = [&](std::int64_t y) {
    return static_cast<int>(std::min<std::int64_t>(y + half, picture.height - 1));
  };
  for (int y = top(firstRow); y <= bottom(firstRow); ++y) addRow(y, true);
  for (int y = firstRow; y < endRow; ++y) {
    if (y > firstRow) {
      if (bottom(y) > bottom(y - 1)) addRow(bottom(y), true);
      if (top(y) > top(y - 1)) addRow(top(y - 1), false);
    }
    const auto rows = static_cast<std::uint64_t>(bottom(y) - top(y) + 1);
    std::uint64_t sum = 0;
    std::uint64_t squareSum = 0;
    for (int x = 0; x < reach; ++x) {
      sum += columnSum[x];
      squareSum += columnSquare[x];
    }
    // The sums first, exactly, into the rows of figures; then the moments, a loop the
    // compiler can vectorize.
    for (int x = 0; x < width; ++x) {
      sum += columnSum[x + reach] - columnSum[x - reach - 1];
      squareSum += columnSquare[x + reach] - columnSquare[x - reach - 1];
      mean[static_cast<std::size_t>(x)] = static_cast<double>(sum);
      deviation[static_cast<std::size_t>(x)] = static_cast<double>(squareSum);
    }
    for (int x = 0; x < width; ++x) {
      const std::int64_t first = std::max<std::int64_t>(x - half, 0);
      const std::int64_t last = std::min<std::int64_t>(x + half, width - 1);
      const double n = static_cast<double>(last - first + 1) * static_cast<double>(rows);
      const double s1 = mean[static_cast<std::size_t>(x)];
      const double variance = WindowVariance(s1, deviation[static_cast<std::size_t>(x)], n);
      if (kFigures == WindowFigures::kVariance) {
        deviation[static_cast<std::size_t>(x)] = variance;
        continue;
      }
      mean[static_cast<std::size_t>(x)] = s1 / n;
      deviation[static_cast<std::size_t>(x)] = std::sqrt(variance);
    }
    if (!visit(y, mean.get(), deviation.get())) return false;
  }
  return true;
}

#endif
