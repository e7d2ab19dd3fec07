#include "binarization/sauvola_kernel.h"

#include <cmath>
#include <memory>
#include <new>

namespace {

// Sauvola's dynamic range of the standard deviation, fixed at 128 (1 / 128 is exact).
constexpr double kInverseDeviationRange = 0.0078125;

// Window bounds of one coordinate, clipped to [0, extent - 1]. 64-bit so that a huge
// halfWindow cannot overflow.
struct Span {
  std::int64_t first;
  std::int64_t last;
};

Span ClipWindow(std::int64_t centre, std::int64_t halfWindow, std::int64_t extent) {
  Span span{centre - halfWindow, centre + halfWindow};
  if (span.first < 0) span.first = 0;
  if (span.last > extent - 1) span.last = extent - 1;
  return span;
}

}  // namespace

bool IsWhiteSauvola(std::uint64_t sum, std::uint64_t squareSum, std::uint64_t area,
                    double weight, std::uint8_t pixel) {
  const double s1 = static_cast<double>(sum);
  const double s2 = static_cast<double>(squareSum);
  const double n = static_cast<double>(area);
  const double mean = s1 / n;
  double variance = (s2 - s1 * s1 / n) / (n - 1);
  // The sums are exact, so a negative variance can only come from rounding in s1 * s1 / n:
  // the true variance is then 0. A one-pixel window stays 0 / 0, not a number, and white.
  if (variance < 0) variance = 0;
  const double deviation = std::sqrt(variance);
  // t = m * (1 + k * (s / 128 - 1))
  const double threshold = ((deviation * kInverseDeviationRange - 1) * weight + 1) * mean;
  // A threshold that is not a number compares false: the pixel stays white.
  return !(threshold > static_cast<double>(pixel));
}

bool ThresholdSauvola(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                      int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch) {
  if (width < 0 || height < 0 || halfWindow < 0) return false;
  if (width == 0 || height == 0) return true;

  const auto columns = static_cast<std::size_t>(width);
  // Sums of the window's rows in every column. 64-bit: a tall window of bright pixels
  // passes 2^32 in its squares long before any real picture runs out of rows.
  std::unique_ptr<std::uint64_t[]> columnSum(new (std::nothrow) std::uint64_t[columns]());
  std::unique_ptr<std::uint64_t[]> columnSquareSum(new (std::nothrow) std::uint64_t[columns]());
  if (!columnSum || !columnSquareSum) return false;

  auto addRow = [&](std::int64_t y, bool add) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * srcPitch;
    for (std::size_t x = 0; x < columns; ++x) {
      const std::uint64_t value = row[x];
      if (add) {
        columnSum[x] += value;
        columnSquareSum[x] += value * value;
      } else {
        columnSum[x] -= value;
        columnSquareSum[x] -= value * value;
      }
    }
  };

  const std::int64_t half = halfWindow;
  // The rows of the first window, then one row in and one out per scan line.
  Span rows = ClipWindow(0, half, height);
  for (std::int64_t y = rows.first; y <= rows.last; ++y) addRow(y, true);

  for (std::int64_t y = 0; y < height; ++y) {
    const Span next = ClipWindow(y, half, height);
    if (next.last > rows.last) addRow(next.last, true);
    if (next.first > rows.first) addRow(rows.first, false);
    rows = next;
    const auto windowRows = static_cast<std::uint64_t>(rows.last - rows.first + 1);

    const std::uint8_t* srcRow = src + static_cast<std::size_t>(y) * srcPitch;
    std::uint8_t* dstRow = dst + static_cast<std::size_t>(y) * dstPitch;

    // Running sums across the row, over the window's columns.
    Span cols = ClipWindow(0, half, width);
    std::uint64_t sum = 0;
    std::uint64_t squareSum = 0;
    for (std::int64_t x = cols.first; x <= cols.last; ++x) {
      sum += columnSum[static_cast<std::size_t>(x)];
      squareSum += columnSquareSum[static_cast<std::size_t>(x)];
    }
    for (std::int64_t x = 0; x < width; ++x) {
      const Span nextCols = ClipWindow(x, half, width);
      if (nextCols.last > cols.last) {
        sum += columnSum[static_cast<std::size_t>(nextCols.last)];
        squareSum += columnSquareSum[static_cast<std::size_t>(nextCols.last)];
      }
      if (nextCols.first > cols.first) {
        sum -= columnSum[static_cast<std::size_t>(cols.first)];
        squareSum -= columnSquareSum[static_cast<std::size_t>(cols.first)];
      }
      cols = nextCols;
      const auto area = static_cast<std::uint64_t>(cols.last - cols.first + 1) * windowRows;

      const auto byteIndex = static_cast<std::size_t>(x >> 3);
      const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
      if (IsWhiteSauvola(sum, squareSum, area, weight, srcRow[x])) {
        dstRow[byteIndex] = static_cast<std::uint8_t>(dstRow[byteIndex] | mask);
      } else {
        dstRow[byteIndex] = static_cast<std::uint8_t>(dstRow[byteIndex] & ~mask);
      }
    }
  }
  return true;
}
