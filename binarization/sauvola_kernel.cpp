#include "binarization/sauvola_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "binarization/sauvola_rows.h"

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

template <typename T>
std::unique_ptr<T[]> Allocate(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// One pixel at a time with 64-bit running sums: the slow path that serves any picture,
// however large its sums grow.
bool ThresholdGeneric(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                      int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch) {
  const auto columns = static_cast<std::size_t>(width);
  auto columnSum = Allocate<std::uint64_t>(columns);
  auto columnSquareSum = Allocate<std::uint64_t>(columns);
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
      WritePixel(dstRow, static_cast<int>(x),
                 IsWhiteSauvola(sum, squareSum, area, weight, srcRow[x]));
    }
  }
  return true;
}

// Every window is the pixel alone: 0 / 0 is not a number, and every pixel is white.
void WriteAllWhite(int width, int height, std::uint8_t* dst, std::size_t dstPitch) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = dst + static_cast<std::size_t>(y) * dstPitch;
    std::fill(row, row + width / 8, std::uint8_t{0xff});
    for (int x = width / 8 * 8; x < width; ++x) WritePixel(row, x, true);
  }
}

using RowDecider = void (*)(const SauvolaRow&);

void DecideRowPortable(const SauvolaRow& row) { DecideRowExactly(row, 0); }

// The streaming kernel. The sums of each column over the window's rows are kept up to
// date as the window moves down one scan line; across a row, each window sum is the
// difference of two prefix sums of those columns. The prefix sums are held as doubles,
// exact while they stay below 2^53, and padded at both ends with their first and last
// value so that a window clipped at a border needs no test. Column is the type of the
// column sums, wide enough for the window's rows.
template <typename Column>
bool ThresholdStreaming(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                        int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                        RowDecider decide) {
  const auto columns = static_cast<std::size_t>(width);
  // Past the row's width a larger half window clips to the same windows.
  const auto reach = static_cast<std::size_t>(std::min(halfWindow, width));
  const std::size_t padded = columns + 2 * reach + 1;

  auto columnSum = Allocate<Column>(columns);
  auto columnSquareSum = Allocate<Column>(columns);
  auto prefixSum = Allocate<double>(padded);
  auto prefixSquareSum = Allocate<double>(padded);
  auto area = Allocate<double>(columns);
  auto inverseArea = Allocate<double>(columns);
  auto inverseAreaLessOne = Allocate<double>(columns);
  if (!columnSum || !columnSquareSum || !prefixSum || !prefixSquareSum || !area ||
      !inverseArea || !inverseAreaLessOne) {
    return false;
  }

  auto addRow = [&](std::int64_t y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * srcPitch;
    for (std::size_t x = 0; x < columns; ++x) {
      const Column value = row[x];
      columnSum[x] += value;
      columnSquareSum[x] += value * value;
    }
  };
  auto removeRow = [&](std::int64_t y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * srcPitch;
    for (std::size_t x = 0; x < columns; ++x) {
      const Column value = row[x];
      columnSum[x] -= value;
      columnSquareSum[x] -= value * value;
    }
  };

  // prefix[reach + i] is the sum of columns 0 to i - 1, for i from -reach to width + reach,
  // clamped to 0 and width. The left padding stays 0.
  double* sumAt = prefixSum.get() + reach;
  double* squareAt = prefixSquareSum.get() + reach;

  SauvolaRow row{};
  row.sumEnd = sumAt + reach + 1;
  row.sumStart = sumAt - reach;
  row.squareEnd = squareAt + reach + 1;
  row.squareStart = squareAt - reach;
  row.area = area.get();
  row.inverseArea = inverseArea.get();
  row.inverseAreaLessOne = inverseAreaLessOne.get();
  row.width = width;
  row.weight = weight;

  const std::int64_t half = halfWindow;
  Span rows = ClipWindow(0, half, height);
  for (std::int64_t y = rows.first; y <= rows.last; ++y) addRow(y);
  std::int64_t areaRows = 0;

  for (std::int64_t y = 0; y < height; ++y) {
    const Span next = ClipWindow(y, half, height);
    if (next.last > rows.last) addRow(next.last);
    if (next.first > rows.first) removeRow(rows.first);
    rows = next;

    const std::int64_t windowRows = rows.last - rows.first + 1;
    if (windowRows != areaRows) {
      // Only near the top and bottom does the count of rows change; the divisions are
      // redone only where the count of columns changes too, near the left and right.
      areaRows = windowRows;
      double lastArea = 0;
      double lastInverse = 0;
      double lastInverseLessOne = 0;
      for (std::int64_t x = 0; x < width; ++x) {
        const Span cols = ClipWindow(x, half, width);
        const auto n = static_cast<double>((cols.last - cols.first + 1) * windowRows);
        if (n != lastArea) {
          lastArea = n;
          lastInverse = 1.0 / n;
          lastInverseLessOne = 1.0 / (n - 1.0);
        }
        area[static_cast<std::size_t>(x)] = n;
        inverseArea[static_cast<std::size_t>(x)] = lastInverse;
        inverseAreaLessOne[static_cast<std::size_t>(x)] = lastInverseLessOne;
      }
    }

    std::uint64_t sum = 0;
    std::uint64_t squareSum = 0;
    for (std::size_t x = 0; x < columns; ++x) {
      sumAt[x] = static_cast<double>(sum);
      squareAt[x] = static_cast<double>(squareSum);
      sum += columnSum[x];
      squareSum += columnSquareSum[x];
    }
    std::fill(sumAt + columns, sumAt + columns + reach + 1, static_cast<double>(sum));
    std::fill(squareAt + columns, squareAt + columns + reach + 1, static_cast<double>(squareSum));

    row.pixels = src + static_cast<std::size_t>(y) * srcPitch;
    row.out = dst + static_cast<std::size_t>(y) * dstPitch;
    decide(row);
  }
  return true;
}

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
#else
  return false;
#endif
}

bool ThresholdStreamingOn(RowDecider decide, const std::uint8_t* src, std::size_t srcPitch,
                          int width, int height, int halfWindow, double weight,
                          std::uint8_t* dst, std::size_t dstPitch) {
  const auto maxRows = static_cast<std::uint64_t>(
      std::min<std::int64_t>(height, 2 * static_cast<std::int64_t>(halfWindow) + 1));
  if (maxRows * 65025u <= std::numeric_limits<std::uint32_t>::max()) {
    return ThresholdStreaming<std::uint32_t>(src, srcPitch, width, height, halfWindow, weight,
                                             dst, dstPitch, decide);
  }
  return ThresholdStreaming<std::uint64_t>(src, srcPitch, width, height, halfWindow, weight, dst,
                                           dstPitch, decide);
}

// The streaming kernel holds a whole row's sum of squares in a double, exact below 2^53.
bool FitsStreaming(int width, int height, int halfWindow) {
  const auto maxRows = static_cast<double>(
      std::min<std::int64_t>(height, 2 * static_cast<std::int64_t>(halfWindow) + 1));
  return 65025.0 * maxRows * static_cast<double>(width) < 0x1p53;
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

bool IsWhiteAt(const SauvolaRow& row, int x) {
  return IsWhiteSauvola(static_cast<std::uint64_t>(row.sumEnd[x] - row.sumStart[x]),
                        static_cast<std::uint64_t>(row.squareEnd[x] - row.squareStart[x]),
                        static_cast<std::uint64_t>(row.area[x]), row.weight, row.pixels[x]);
}

void DecideRowExactly(const SauvolaRow& row, int first) {
  for (int x = first; x < row.width; ++x) WritePixel(row.out, x, IsWhiteAt(row, x));
}

bool SauvolaPathAvailable(SauvolaPath path) { return path != SauvolaPath::kAvx2 || HasAvx2(); }

bool ThresholdSauvolaOnPath(SauvolaPath path, const std::uint8_t* src, std::size_t srcPitch,
                            int width, int height, int halfWindow, double weight,
                            std::uint8_t* dst, std::size_t dstPitch) {
  if (width < 0 || height < 0 || halfWindow < 0 || !SauvolaPathAvailable(path)) return false;
  if (width == 0 || height == 0) return true;
  if (path == SauvolaPath::kGeneric || !FitsStreaming(width, height, halfWindow)) {
    return ThresholdGeneric(src, srcPitch, width, height, halfWindow, weight, dst, dstPitch);
  }
  if (halfWindow == 0 || (width == 1 && height == 1)) {
    WriteAllWhite(width, height, dst, dstPitch);
    return true;
  }
  const bool fast = path == SauvolaPath::kAvx2 || (path == SauvolaPath::kAuto && HasAvx2());
  const RowDecider decide =
      fast && SauvolaBoundHolds(weight) ? DecideRowAvx2 : DecideRowPortable;
  return ThresholdStreamingOn(decide, src, srcPitch, width, height, halfWindow, weight, dst,
                              dstPitch);
}

bool ThresholdSauvola(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                      int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch) {
  return ThresholdSauvolaOnPath(SauvolaPath::kAuto, src, srcPitch, width, height, halfWindow,
                                weight, dst, dstPitch);
}
