// The removal of small ink components on rows wide enough that their runs of black cross
// the 64 columns their ends are found in, against the direct rendering of the rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "binarization/methods/despeckle.h"
#include "support/method_oracle.h"

namespace {

// white (1 for white, one byte a pixel) packed into bits, a cleared bit black; every bit
// and byte past the last column black, which neither the removal nor its runs may take for
// ink.
std::vector<std::uint8_t> Packed(const std::vector<std::uint8_t>& white, int width, int height,
                                 std::size_t pitch) {
  std::vector<std::uint8_t> bits(pitch * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (white[static_cast<std::size_t>(y * width + x)] != 0) {
        bits[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x / 8)] |=
            static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
    }
  }
  return bits;
}

TEST(InkRuns, RemovalMatchesTheOracleAcrossWordsOfColumns) {
  std::mt19937 random(17);
  for (const int width : {63, 64, 65, 127, 128, 129, 200}) {
    // Sparse ink, and ink so dense that its runs cross every word.
    for (const int blackPercent : {30, 85, 100}) {
      for (const long long minPixels : {2LL, 7LL, 40LL}) {
        const int height = 9;
        std::vector<std::uint8_t> white(static_cast<std::size_t>(width * height));
        std::uniform_int_distribution<int> percent(0, 99);
        for (std::uint8_t& p : white) p = percent(random) < blackPercent ? 0 : 1;
        const std::size_t pitch = (static_cast<std::size_t>(width) + 7) / 8 + 9;
        std::vector<std::uint8_t> bits = Packed(white, width, height, pitch);
        ASSERT_TRUE(RemoveSmallInk(bits.data(), pitch, width, height, minPixels));
        const std::vector<std::uint8_t> expected =
            Packed(OracleDespeckle(white, width, height, minPixels), width, height, pitch);
        EXPECT_EQ(bits, expected) << width << " " << blackPercent << "% " << minPixels;
      }
    }
  }
}

// Runs worked by hand: a run from column 60 to 70, across the first word's end, of 11
// pixels, fewer than 12: removed, unless a pixel below column 71 touches it at a corner and
// makes a component of 12. The last column's pixel alone is removed.
TEST(InkRuns, ARunAcrossTheWordsEndIsOneRun) {
  const int width = 130;
  const int height = 2;
  for (const bool joined : {false, true}) {
    std::vector<std::uint8_t> white(static_cast<std::size_t>(width * height), 1);
    for (int x = 60; x <= 70; ++x) white[static_cast<std::size_t>(x)] = 0;
    white[129] = 0;
    if (joined) white[static_cast<std::size_t>(width + 71)] = 0;
    const std::size_t pitch = 17;
    std::vector<std::uint8_t> bits = Packed(white, width, height, pitch);
    ASSERT_TRUE(RemoveSmallInk(bits.data(), pitch, width, height, 12));
    const bool runKept = (bits[7] & 0x08u) == 0;  // column 60
    EXPECT_EQ(runKept, joined);
    EXPECT_NE(bits[16] & 0x40u, 0) << "the last column's lone pixel is removed";
  }
}

// Ink whose runs down cross the bands' boundaries: upright strokes of random lengths.
std::vector<std::uint8_t> Strokes(int width, int height, std::mt19937& random) {
  std::vector<std::uint8_t> white(static_cast<std::size_t>(width * height), 1);
  std::uniform_int_distribution<int> column(0, width - 1);
  std::uniform_int_distribution<int> row(0, height - 1);
  for (int k = 0; k < width; ++k) {
    const int x = column(random);
    const int top = row(random);
    const int bottom = std::min(height - 1, top + row(random));
    for (int y = top; y <= bottom; ++y) white[static_cast<std::size_t>(y * width + x)] = 0;
  }
  // Specks between them.
  for (int k = 0; k < width; ++k) {
    white[static_cast<std::size_t>(row(random) * width + column(random))] = 0;
  }
  return white;
}

TEST(StrokeWidthsInBands, MatchTheOracleOnAnyThreads) {
  std::mt19937 random(23);
  for (const int height : {1, 2, 3, 15, 40, 97}) {
    for (const int width : {1, 9, 33, 70}) {
      const std::vector<std::uint8_t> white = Strokes(width, height, random);
      const std::size_t pitch = (static_cast<std::size_t>(width) + 7) / 8 + 2;
      const std::vector<std::uint8_t> bits = Packed(white, width, height, pitch);
      const OracleStrokes expected = OracleStrokeWidths(white, width, height);
      for (const int threads : {1, 2, 3, 7, 16}) {
        const StrokeWidths widths = MeasureStrokeWidths(bits.data(), pitch, width, height, threads);
        EXPECT_EQ(widths.across, expected.across) << width << "x" << height << " " << threads;
        EXPECT_EQ(widths.down, expected.down) << width << "x" << height << " " << threads;
      }
    }
  }
}

// Worked by hand, in three bands of rows 0-1, 2-3 and 4-6: column 0 black throughout is one
// run of 7 down; column 1 black in rows 1 to 5 one of 5, through the middle band; column 2
// black in rows 3 and 4 one of 2 across a boundary. Down, the 14 pixels lie in runs of 7, 5
// and 2: half of them, 7, first reached at length 5. Across, rows 0 and 6 hold runs of 1,
// rows 1, 2 and 5 of 2, rows 3 and 4 of 3: 2 pixels by length 1, 8 by length 2, so 2.
TEST(StrokeWidthsInBands, JoinTheRunsDownAcrossTheBands) {
  const int width = 3;
  const int height = 7;
  std::vector<std::uint8_t> white(static_cast<std::size_t>(width * height), 1);
  for (int y = 0; y < height; ++y) white[static_cast<std::size_t>(y * width)] = 0;
  for (int y = 1; y <= 5; ++y) white[static_cast<std::size_t>(y * width + 1)] = 0;
  for (int y = 3; y <= 4; ++y) white[static_cast<std::size_t>(y * width + 2)] = 0;
  const std::size_t pitch = 1;
  const std::vector<std::uint8_t> bits = Packed(white, width, height, pitch);
  for (const int threads : {1, 3}) {
    const StrokeWidths widths = MeasureStrokeWidths(bits.data(), pitch, width, height, threads);
    EXPECT_EQ(widths.down, 5) << threads;
    EXPECT_EQ(widths.across, 2) << threads;
  }
}

}  // namespace
