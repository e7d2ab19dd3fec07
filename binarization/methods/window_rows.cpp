#include "binarization/methods/window_rows.h"

#include <algorithm>

#include "binarization/sauvola/sauvola_rows.h"
#if LUMIVANE_KERNEL_AVX2
#include "binarization/sauvola/sauvola_lanes.h"
#endif

namespace {

// Room past the row for a block of eight columns.
constexpr std::size_t kBlock = 8;

// The window sums of the row from the column sums, exact (window_rows.h), given those of the
// window left of column 0.
void SlideRow(const std::uint32_t* columnSum, const std::uint32_t* columnSquare, int reach,
              int width, std::uint32_t sum, std::uint32_t squareSum, double* sums,
              double* squareSums) {
  for (int x = 0; x < width; ++x) {
    sum += columnSum[x + reach] - columnSum[x - reach - 1];
    squareSum += columnSquare[x + reach] - columnSquare[x - reach - 1];
    sums[x] = sum;
    squareSums[x] = squareSum;
  }
}

#if LUMIVANE_KERNEL_AVX2
bool HasAvx2() {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
}

// Eight unsigned 32-bit lanes as doubles: flipped into signed ones, converted, moved back.
__attribute__((target("avx2"))) void StoreUnsigned(__m256i lanes, double* out) {
  const __m256i flipped = _mm256_xor_si256(lanes, _mm256_set1_epi32(INT32_MIN));
  const __m256d shift = _mm256_set1_pd(2147483648.0);
  _mm256_storeu_pd(out, _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(flipped)), shift));
  _mm256_storeu_pd(out + 4,
                   _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(flipped, 1)), shift));
}

// SlideRow eight columns at a time: the differences of the columns entering and leaving,
// summed within the block (PrefixOfEight) and carried on, all modulo 2^32.
__attribute__((target("avx2"))) void SlideRowAvx2(const std::uint32_t* columnSum,
                                                  const std::uint32_t* columnSquare, int reach,
                                                  int width, std::uint32_t sum,
                                                  std::uint32_t squareSum, double* sums,
                                                  double* squareSums) {
  __m256i carry = _mm256_set1_epi32(static_cast<std::int32_t>(sum));
  __m256i squareCarry = _mm256_set1_epi32(static_cast<std::int32_t>(squareSum));
  for (int x = 0; x < width; x += static_cast<int>(kBlock)) {
    const __m256i entering = Load(columnSum + x + reach);
    const __m256i leaving = Load(columnSum + x - reach - 1);
    carry = _mm256_add_epi32(PrefixOfEight(_mm256_sub_epi32(entering, leaving)), carry);
    const __m256i squareEntering = Load(columnSquare + x + reach);
    const __m256i squareLeaving = Load(columnSquare + x - reach - 1);
    squareCarry = _mm256_add_epi32(PrefixOfEight(_mm256_sub_epi32(squareEntering, squareLeaving)),
                                   squareCarry);
    StoreUnsigned(carry, sums + x);
    StoreUnsigned(squareCarry, squareSums + x);
    carry = LastOfEight(carry);
    squareCarry = LastOfEight(squareCarry);
  }
}
#endif

}  // namespace

bool WindowRowsServe(int width, int height, int halfWindow) {
  if (width < 1 || height < 1 || halfWindow < 1 || (width == 1 && height == 1)) return false;
  const std::int64_t span = 2 * static_cast<std::int64_t>(halfWindow) + 1;
  const std::int64_t columns = std::min<std::int64_t>(width, span);
  const std::int64_t rows = std::min<std::int64_t>(height, span);
  return columns * rows <= kMostFastArea;
}

bool WindowRows::Allocate() {
  const int width = picture_.width;
  reach_ = std::min(half_, width);
  const auto before = static_cast<std::size_t>(reach_) + 1;
  const std::size_t padded = before + static_cast<std::size_t>(width + reach_) + kBlock;
  const std::size_t columns = static_cast<std::size_t>(width) + kBlock;
  columnStore_ = AllocateZeroed<std::uint32_t>(2 * padded);
  sum_ = AllocateZeroed<double>(columns);
  square_ = AllocateZeroed<double>(columns);
  area_ = AllocateZeroed<double>(columns);
  inverseArea_ = AllocateZeroed<double>(columns);
  inversePairs_ = AllocateZeroed<double>(columns);
  if (!columnStore_ || !sum_ || !square_ || !area_ || !inverseArea_ || !inversePairs_) return false;
  columnSum_ = columnStore_.get() + before;
  columnSquare_ = columnStore_.get() + padded + before;
  return true;
}

void WindowRows::MoveRows(const std::uint8_t* entering, const std::uint8_t* leaving) {
  const int width = picture_.width;
  // In one pass where both rows are there.
  if (entering != nullptr && leaving != nullptr) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t in = entering[x];
      const std::uint32_t out = leaving[x];
      columnSum_[x] += in - out;
      columnSquare_[x] += in * in - out * out;
    }
  } else if (entering != nullptr) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t in = entering[x];
      columnSum_[x] += in;
      columnSquare_[x] += in * in;
    }
  } else if (leaving != nullptr) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t out = leaving[x];
      columnSum_[x] -= out;
      columnSquare_[x] -= out * out;
    }
  }
}

// The counts of a row whose windows have rows rows, with their reciprocals: n (n - 1) is
// below 2^33, so exact, and each reciprocal is rounded once. Past the row, copies of the
// last column's, so that a block of eight reads numbers there.
void WindowRows::Areas(int rows) {
  const int width = picture_.width;
  for (int x = 0; x < width + static_cast<int>(kBlock); ++x) {
    const int column = std::min(x, width - 1);
    const int first = std::max(column - half_, 0);
    const auto last =
        static_cast<int>(std::min<std::int64_t>(std::int64_t{column} + half_, width - 1));
    const double n = static_cast<double>(last - first + 1) * rows;
    area_[static_cast<std::size_t>(x)] = n;
    inverseArea_[static_cast<std::size_t>(x)] = 1 / n;
    inversePairs_[static_cast<std::size_t>(x)] = 1 / (n * (n - 1));
  }
}

void WindowRows::SlideAcross() {
  std::uint32_t sum = 0;
  std::uint32_t squareSum = 0;
  for (int x = 0; x < reach_; ++x) {
    sum += columnSum_[x];
    squareSum += columnSquare_[x];
  }
#if LUMIVANE_KERNEL_AVX2
  if (HasAvx2()) {
    SlideRowAvx2(columnSum_, columnSquare_, reach_, picture_.width, sum, squareSum, sum_.get(),
                 square_.get());
    return;
  }
#endif
  SlideRow(columnSum_, columnSquare_, reach_, picture_.width, sum, squareSum, sum_.get(),
           square_.get());
}
