// The normalised method's medians against a direct rendering of their rule: every block's
// and every window's values gathered and ranked, on many small pictures, sizes, factors,
// radii and thread counts; and the choices of the fast paths worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "binarization/methods/background_median.h"
#include "binarization/methods/background_otsu.h"

namespace {

// A picture with scan lines wider than its rows, whose padding holds values that no median
// of the picture's own may take.
struct Cells {
  int width;
  int height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;
  std::uint8_t At(int y, int x) const {
    return bytes[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x)];
  }
};

// Values of a few levels (ties everywhere) or of all, as a page's smooth paper or its noise.
Cells RandomCells(int width, int height, int levels, std::mt19937& random) {
  Cells c{width, height, static_cast<std::size_t>(width) + 5, {}};
  c.bytes.assign(c.pitch * static_cast<std::size_t>(height), 0);
  std::uniform_int_distribution<int> level(0, levels - 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      c.bytes[static_cast<std::size_t>(y) * c.pitch + static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(levels >= 256 ? level(random) : level(random) * 255 / levels);
    }
    for (std::size_t x = static_cast<std::size_t>(width); x < c.pitch; ++x) {
      c.bytes[static_cast<std::size_t>(y) * c.pitch + x] = static_cast<std::uint8_t>(x * 37);
    }
  }
  return c;
}

// The value of rank floor((n - 1) / 2) of the rectangle's values, both corners inclusive
// and clipped to the picture.
std::uint8_t DirectLowerMedian(const Cells& c, long top, long left, long bottom, long right) {
  std::vector<std::uint8_t> values;
  for (long y = std::max(top, 0L); y <= std::min<long>(bottom, c.height - 1); ++y) {
    for (long x = std::max(left, 0L); x <= std::min<long>(right, c.width - 1); ++x) {
      values.push_back(c.At(static_cast<int>(y), static_cast<int>(x)));
    }
  }
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

struct Shape {
  int width;
  int height;
};
// Narrow and wide (the widths about 32 windows side by side, and past), short and tall.
const Shape kShapes[] = {{1, 1},   {3, 2},   {7, 13},  {17, 5},  {39, 9},  {40, 11},
                         {41, 12}, {47, 10}, {64, 20}, {73, 19}, {130, 23}};
const int kThreadCounts[] = {1, 2, 3, 7};
const int kLevelCounts[] = {2, 5, 256};

TEST(ReduceByMedians, TakesEachClippedBlocksLowerMedian) {
  std::mt19937 random(11);
  for (const Shape& shape : kShapes) {
    for (const int levels : kLevelCounts) {
      const Cells page = RandomCells(shape.width, shape.height, levels, random);
      for (const int factor : {1, 2, 3, 4, 6, 9, 64}) {
        const int wide = (shape.width + factor - 1) / factor;
        const int high = (shape.height + factor - 1) / factor;
        for (const int threads : kThreadCounts) {
          std::vector<std::uint8_t> cells(static_cast<std::size_t>(wide * high), 0);
          ASSERT_TRUE(ReduceByMedians(page.bytes.data(), page.pitch, shape.width, shape.height,
                                      factor, cells.data(), threads));
          for (int i = 0; i < high; ++i) {
            for (int j = 0; j < wide; ++j) {
              ASSERT_EQ(
                  cells[static_cast<std::size_t>(i * wide + j)],
                  DirectLowerMedian(page, long{i} * factor, long{j} * factor,
                                    long{i} * factor + factor - 1, long{j} * factor + factor - 1))
                  << shape.width << "x" << shape.height << " levels " << levels << " factor "
                  << factor << " threads " << threads << " cell " << i << "," << j;
            }
          }
        }
      }
    }
  }
}

TEST(MedianFilter, TakesEachClippedWindowsLowerMedian) {
  std::mt19937 random(5);
  for (const Shape& shape : kShapes) {
    for (const int levels : kLevelCounts) {
      const Cells c = RandomCells(shape.width, shape.height, levels, random);
      for (const int radius : {0, 1, 2, 4, 7, 8}) {
        for (const int threads : kThreadCounts) {
          const std::size_t pitch = static_cast<std::size_t>(shape.width) + 3;
          std::vector<std::uint8_t> out(pitch * static_cast<std::size_t>(shape.height), 0);
          ASSERT_TRUE(MedianFilter(c.bytes.data(), c.pitch, shape.width, shape.height, radius,
                                   out.data(), pitch, threads));
          for (int y = 0; y < shape.height; ++y) {
            for (int x = 0; x < shape.width; ++x) {
              ASSERT_EQ(out[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x)],
                        DirectLowerMedian(c, y - radius, x - radius, y + radius, x + radius))
                  << shape.width << "x" << shape.height << " levels " << levels << " radius "
                  << radius << " threads " << threads << " at " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

// Factor 2 pairs a block's pixels down its columns: 10 40 over 20 30 is 10 20 30 40, whose
// lower median is 20 (the pairs' minima 10 and 30, maxima 20 and 40); a clipped block of
// two pixels takes the smaller, one pixel itself.
TEST(ReduceByMedians, PairsFactorTwosBlocksDownTheirColumns) {
  const std::uint8_t page[] = {10, 40, 90,  //
                               20, 30, 70,  //
                               5,  6,  7};
  std::uint8_t cells[4] = {};
  ASSERT_TRUE(ReduceByMedians(page, 3, 3, 3, 2, cells, 1));
  EXPECT_EQ(std::vector<std::uint8_t>(cells, cells + 4), std::vector<std::uint8_t>({20, 70, 5, 7}));
}

// A whole 9 by 9 window, counted a lane per cell: with 40 of its 81 values dark the median
// (rank 40) is the light level, with 41 the dark one.
TEST(MedianFilter, WholeWindowsSplitAtRankForty) {
  constexpr int kWidth = 48;
  constexpr int kHeight = 9;
  for (const int dark : {40, 41}) {
    std::vector<std::uint8_t> cells(kWidth * kHeight, 200);
    // The dark values fill the window of (20, 4) in reading order.
    for (int k = 0; k < dark; ++k)
      cells[static_cast<std::size_t>((k / 9) * kWidth + 16 + k % 9)] = 10;
    std::vector<std::uint8_t> out(cells.size(), 0);
    ASSERT_TRUE(MedianFilter(cells.data(), kWidth, kWidth, kHeight, 4, out.data(), kWidth));
    EXPECT_EQ(out[4 * kWidth + 20], dark == 41 ? 10 : 200) << dark;
  }
}

TEST(LowerMedianOf, TakesTheValueOfRankHalfOfOneLess) {
  const std::uint8_t four[] = {30, 10, 40, 20};
  EXPECT_EQ(LowerMedianOf(four, 4), 20);
  const std::uint8_t five[] = {255, 0, 255, 0, 7};
  EXPECT_EQ(LowerMedianOf(five, 5), 7);
  const std::uint8_t one[] = {99};
  EXPECT_EQ(LowerMedianOf(one, 1), 99);
}

}  // namespace
