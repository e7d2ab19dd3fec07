// The removal of small ink components on rows wide enough that their runs of black cross
// the 64 columns their ends are found in, against the direct rendering of the rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "binarization/despeckle.h"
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

}  // namespace
