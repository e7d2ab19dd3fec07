#include "binarization/methods/window_rows.h"

#include <algorithm>

bool WindowRowsServe(int width, int height, int halfWindow) {
  if (width < 1 || height < 1 || halfWindow < 1 || (width == 1 && height == 1)) return false;
  const std::int64_t span = 2 * static_cast<std::int64_t>(halfWindow) + 1;
  const std::int64_t columns = std::min<std::int64_t>(width, span);
  const std::int64_t rows = std::min<std::int64_t>(height, span);
  return rows <= kMostFastRows && columns * rows <= kMostFastArea;
}

bool WindowRows::Allocate() {
  const int width = picture_.width;
  reach_ = std::min(half_, width);
  const auto before = static_cast<std::size_t>(reach_) + 1;
  const std::size_t padded = before + static_cast<std::size_t>(width + reach_);
  const auto columns = static_cast<std::size_t>(width);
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

void WindowRows::AddRow(int y, bool add) {
  const std::uint8_t* row = picture_.Row(y);
  const int width = picture_.width;
  if (add) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      columnSum_[x] += p;
      columnSquare_[x] += p * p;
    }
  } else {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      columnSum_[x] -= p;
      columnSquare_[x] -= p * p;
    }
  }
}

// The counts of a row whose windows have rows rows, with their reciprocals: n (n - 1) is
// below 2^36, so exact, and each reciprocal is rounded once.
void WindowRows::Areas(int rows) {
  const int width = picture_.width;
  for (int x = 0; x < width; ++x) {
    const int first = std::max(x - half_, 0);
    const auto last = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} + half_, width - 1));
    const double n = static_cast<double>(last - first + 1) * rows;
    area_[static_cast<std::size_t>(x)] = n;
    inverseArea_[static_cast<std::size_t>(x)] = 1 / n;
    inversePairs_[static_cast<std::size_t>(x)] = 1 / (n * (n - 1));
  }
}

// The window sums across the row, exact: below 2^26 and 2^34 (window_rows.h).
void WindowRows::SlideAcross() {
  const int width = picture_.width;
  std::uint32_t sum = 0;
  std::uint64_t squareSum = 0;
  for (int x = 0; x < reach_; ++x) {
    sum += columnSum_[x];
    squareSum += columnSquare_[x];
  }
  for (int x = 0; x < width; ++x) {
    sum += columnSum_[x + reach_] - columnSum_[x - reach_ - 1];
    squareSum += columnSquare_[x + reach_];
    squareSum -= columnSquare_[x - reach_ - 1];
    sum_[static_cast<std::size_t>(x)] = sum;
    square_[static_cast<std::size_t>(x)] = static_cast<double>(squareSum);
  }
}
