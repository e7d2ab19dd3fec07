#ifndef LUMIVANE_BINARIZATION_METHODS_WINDOW_ROWS_H
#define LUMIVANE_BINARIZATION_METHODS_WINDOW_ROWS_H

// Inside the methods: every pixel's window sums, streamed row by row in exact integers and
// handed on as doubles, for the fast paths of the methods that take the page's deviations.
// Knows nothing of any picture library.
//
// Where they serve (WindowRowsServe): every window has at least 2 and at most
// kMostFastArea pixels. Then with n a window's pixel count, S1 and S2 its sums of values
// and of squares: S1 < 2^24 and S2 < 2^32, exact in 32-bit sums modulo 2^32, and n S2 and
// S1^2 are below 2^49, so the integer n S2 - S1^2 is exact in a double, as are S1^2 and
// n (n - 1).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "binarization/methods/window_statistics.h"

constexpr std::int64_t kMostFastArea = 66052;  // 255^2 * 66052 < 2^32

bool WindowRowsServe(int width, int height, int halfWindow);

// One row of windows: for pixel x, its window's sums, its pixel count n, 1 / n and
// 1 / (n (n - 1)), each rounded once.
struct WindowRow {
  // The column sums over the window's rows, of values and of squares, modulo 2^32,
  // readable from column -reach - 1 to width + reach + 7 and zero outside the row.
  const std::uint32_t* columnSum;
  const std::uint32_t* columnSquare;
  int reach;
  // The window sums, unless the stream was told not to slide them: then a decider that
  // slides them itself may write them here.
  double* sum;
  double* squareSum;
  const double* area;
  const double* inverseArea;
  const double* inversePairs;
  const std::uint8_t* pixels;
  int y;
  int width;
};

// Streams the rows of windows from firstRow to endRow - 1, in order, calling visit(row);
// false when visit returns false or memory cannot be obtained. The column sums over the
// window's rows are kept in 32-bit integers as the window moves down; the window then
// slides across the row, eight columns at a time where the processor has AVX2. The rows
// handed on are readable to a multiple of eight columns. Working memory: 48 bytes per
// column.
class WindowRows {
 public:
  WindowRows(const GrayView& picture, int halfWindow) : picture_(picture), half_(halfWindow) {}

  // The window sums of the row last handed on, where the stream was told not to slide them.
  void SlideAcross();

  template <typename Visit>
  bool Stream(int firstRow, int endRow, Visit visit, bool slide = true) {
    if (!Allocate()) return false;
    for (int y = Top(firstRow); y <= Bottom(firstRow); ++y) MoveRows(picture_.Row(y), nullptr);
    int rows = 0;
    for (int y = firstRow; y < endRow; ++y) {
      if (y > firstRow && (Bottom(y) > Bottom(y - 1) || Top(y) > Top(y - 1))) {
        MoveRows(Bottom(y) > Bottom(y - 1) ? picture_.Row(Bottom(y)) : nullptr,
                 Top(y) > Top(y - 1) ? picture_.Row(Top(y - 1)) : nullptr);
      }
      const int windowRows = Bottom(y) - Top(y) + 1;
      if (windowRows != rows) {
        rows = windowRows;
        Areas(rows);
      }
      if (slide) SlideAcross();
      if (!visit(WindowRow{columnSum_, columnSquare_, reach_, sum_.get(), square_.get(),
                           area_.get(), inverseArea_.get(), inversePairs_.get(), picture_.Row(y), y,
                           picture_.width})) {
        return false;
      }
    }
    return true;
  }

 private:
  bool Allocate();
  int Top(int y) const { return y - half_ > 0 ? y - half_ : 0; }
  int Bottom(int y) const {
    const std::int64_t last = static_cast<std::int64_t>(y) + half_;
    return last < picture_.height ? static_cast<int>(last) : picture_.height - 1;
  }
  // Adds the row entering the window to the column sums and takes the row leaving it;
  // either may be null, for none.
  void MoveRows(const std::uint8_t* entering, const std::uint8_t* leaving);
  void Areas(int rows);

  GrayView picture_;
  int half_;
  int reach_ = 0;
  std::unique_ptr<std::uint32_t[]> columnStore_;  // sums then square sums, zero-padded
  std::uint32_t* columnSum_ = nullptr;
  std::uint32_t* columnSquare_ = nullptr;
  std::unique_ptr<double[]> sum_;
  std::unique_ptr<double[]> square_;
  std::unique_ptr<double[]> area_;
  std::unique_ptr<double[]> inverseArea_;
  std::unique_ptr<double[]> inversePairs_;
};

#endif
