#ifndef LUMIVANE_BINARIZATION_SAUVOLA_ROWS_H
#define LUMIVANE_BINARIZATION_SAUVOLA_ROWS_H

// Inside the kernel: what the row deciders see of one scan line.

#include <cstdint>

// The AVX2 paths exist on x86 only; elsewhere the portable ones serve alone.
#if defined(__x86_64__) || defined(__i386__)
#define LUMIVANE_KERNEL_AVX2 1
#else
#define LUMIVANE_KERNEL_AVX2 0
#endif

// Sauvola's dynamic range of the standard deviation, 128, as its inverse (exact).
constexpr double kInverseDeviationRange = 1.0 / 128;
// The largest square of a pixel value: what one row adds at most to a column's square sum.
constexpr std::int64_t kMaxSquare = 255 * 255;

// A window's pixel count, from its count of columns and of rows.
inline double WindowArea(double columns, double rows) { return columns * rows; }

// Column is the type of the column sums, uint32_t or uint64_t.
template <typename Column>
struct SauvolaRow {
  // The sums over the window's rows of every column, and of the squares. Readable from
  // index -reach - 1 to width + reach + 7, and zero outside 0 to width - 1, so that a
  // window's sum across the row needs no clipping: moving from pixel x - 1 to x it gains
  // column x + reach and loses column x - reach - 1.
  Column* columnSum;
  Column* columnSquareSum;
  int reach;  // the half window, or the width where that is smaller: the same windows
  const double* columnCount;  // the columns of each window
  double rows;                // the rows of every window of this row
  // With n = Area(x), the window's pixel count (at least 2):
  const double* inverseArea;         // 1 / n, rounded (null for deciders that do not read it)
  const double* inverseAreaLessOne;  // 1 / (n - 1), rounded
  // The same in single precision, for the single-precision decider (null for the others).
  const float* singleInverseArea;
  const float* singleInverseAreaLessOne;
  // For its centred sums: 128 n for each column, then 128^2 n, modulo 2^32.
  const std::uint32_t* singleCentring;
  const std::uint8_t* pixels;
  int width;
  double weight;
  std::uint8_t* out;
  // For a decider that brings the column sums up to date itself, before deciding: the rows
  // entering and leaving the window (all zeros for a missing one), or both null where the
  // sums are up to date.
  const std::uint8_t* enteringRow;
  const std::uint8_t* leavingRow;
  // The AVX2 decider's scratch: kAvx2ScratchPerColumn doubles per column, 32-byte aligned.
  double* windowSums;

  std::uint64_t Area(int x) const {
    return static_cast<std::uint64_t>(WindowArea(columnCount[x], rows));
  }
};

// Writes pixel x's bit: set for white, cleared for black.
inline void WritePixel(std::uint8_t* out, int x, bool white) {
  const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
  out[x >> 3] = static_cast<std::uint8_t>(white ? (out[x >> 3] | mask) : (out[x >> 3] & ~mask));
}

// The window sums of the pixel before the first one decided.
struct RunningSums {
  std::uint64_t sum;
  std::uint64_t squareSum;
};

// The sums of the window left of column 0, where every row starts.
template <typename Column>
RunningSums SumsBeforeRow(const SauvolaRow<Column>& row) {
  RunningSums sums{0, 0};
  for (int x = 0; x < row.reach; ++x) {
    sums.sum += row.columnSum[x];
    sums.squareSum += row.columnSquareSum[x];
  }
  return sums;
}

// Decides the pixels from column first to the end of the row with the exact arithmetic,
// given the window sums of pixel first - 1.
template <typename Column>
void DecideRowExactly(const SauvolaRow<Column>& row, int first, RunningSums sums);

// What one pixel adds to a column's square sum: its square, or, for the centred sums of
// the single-precision decider, p (p - 256) = (p - 128)^2 - 128^2, which is 0 for a pixel
// of 0 as for a row that is not there. Modulo the column type's range.
template <typename Column, bool kCentred>
inline Column SquareTerm(Column p) {
  return kCentred ? p * (p - 256) : p * p;
}

// Adds the pixels of the row entering the window to the column sums from column first on,
// and subtracts those of the row leaving it; either row may be null.
template <typename Column, bool kCentred = false>
void UpdateColumns(Column* sums, Column* squareSums, const std::uint8_t* entering,
                   const std::uint8_t* leaving, int first, int width) {
  for (int x = first; x < width; ++x) {
    const Column in = entering != nullptr ? entering[x] : 0;
    const Column out = leaving != nullptr ? leaving[x] : 0;
    sums[x] = sums[x] + in - out;
    squareSums[x] =
        squareSums[x] + SquareTerm<Column, kCentred>(in) - SquareTerm<Column, kCentred>(out);
  }
}

#if LUMIVANE_KERNEL_AVX2
// The same for all columns, on a processor with AVX2, and the same with the centred square
// terms.
void UpdateColumnsAvx2(std::uint32_t* sums, std::uint32_t* squareSums, const std::uint8_t* entering,
                       const std::uint8_t* leaving, int width);
void UpdateCentredColumnsAvx2(std::uint32_t* sums, std::uint32_t* squareSums,
                              const std::uint8_t* entering, const std::uint8_t* leaving, int width);
using ColumnUpdate = void (*)(std::uint32_t*, std::uint32_t*, const std::uint8_t*,
                              const std::uint8_t*, int);

// SumsBeforeRow, eight columns at a time, for a window whose sum of values fits 32 bits.
RunningSums SumsBeforeRowAvx2(const SauvolaRow<std::uint32_t>& row);

// The AVX2 decider keeps two window sums per pixel of the row it decides.
constexpr int kAvx2ScratchPerColumn = 2;

// A row decider: decides every pixel of the row.
using RowDecider = void (*)(const SauvolaRow<std::uint32_t>& row);

// The AVX2 decider for a picture whose windows have at most maxRows rows and maxArea
// pixels, under this weight; null where it cannot serve: where the window sums could pass
// its 32-bit lanes (maxRows * 255^2 from 2^31 on, or maxArea * 255 from 2^32 on), and for
// weights outside [2^-40, 2^40] in magnitude (other than 0) or not finite, which could take
// its single precision out of range. Only for a processor with AVX2.
RowDecider Avx2DeciderFor(std::int64_t maxRows, std::int64_t maxArea, double weight);

// The decider's bracket of eight windows' thresholds, from their exact sums and pixel
// counts (at least 2 each), computed by the decider's own code:
// SauvolaThreshold lies within [lower[i], upper[i]]. For the tests of the bound.
void SauvolaAvx2Bracket(const double sum[8], const double squareSum[8], const double area[8],
                        double weight, float lower[8], float upper[8]);
// maxRows and maxArea: the most rows and pixels any window of the picture has.
bool SauvolaAvx2Fits(std::int64_t maxRows, std::int64_t maxArea);

// The single-precision decider keeps two 32-bit window sums per pixel: one double's worth.
constexpr int kSingleScratchPerColumn = 1;

// The single-precision decider with the column update it needs.
struct SingleDecider {
  RowDecider decide;
  ColumnUpdate update;
  // The column square sums are centred (SquareTerm), and the decider reads
  // SauvolaRow::singleCentring.
  bool centred;
};

// The AVX2 decider that brackets each threshold in single precision from 32-bit window
// sums, for a picture whose windows have at most maxRows rows and maxArea pixels, under
// this weight: with centred square sums where a window's sum of (p - 128)^2 stays below
// 2^31 (maxArea * 128^2), else with square sums taken from a base per eight pixels. decide
// is null where it cannot serve: where a window's sum of values could reach 2^31 (maxArea *
// 255), where eight differences of its columns' square sums could pass 2^31 (maxRows *
// 255^2 * 8), and for the weights Avx2DeciderFor refuses. Only for a processor with AVX2.
SingleDecider Avx2SingleDeciderFor(std::int64_t maxRows, std::int64_t maxArea, double weight);

// The single-precision decider's bracket of eight windows' thresholds from their exact
// sums and pixel counts (at least 2, at most 2^24 each; sum below 2^31), computed by the
// decider's own code, centred or not, its margin scaled by marginScale: with marginScale
// 1, SauvolaThreshold lies within [lower[i], upper[i]]. Not centred, each square sum is
// taken from base[i], the exact square sum of the pixel before its block, which may differ
// from it by up to half of area[i] * 255^2. For the tests of the bound.
void SauvolaSingleBracket(const std::uint64_t sum[8], const std::uint64_t squareSum[8],
                          const std::uint64_t area[8], const std::uint64_t base[8], double weight,
                          bool centred, double marginScale, float lower[8], float upper[8]);
#endif

#endif
