// The fast paths of Wolf's threshold and of Sauvola's with the page's range, against the
// brute-force references on many small random pages, and their page figures worked by hand
// where an estimate lands on the edge it is compared with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binarization/methods/fast_windows.h"
#include "binarization/methods/local_range.h"
#include "binarization/methods/window_rows.h"
#include "support/method_oracle.h"
#include "support/oracle.h"
#include "support/raw_kernel.h"

namespace {

// A small page of one of several kinds: noise, two levels, levels one apart (variances
// close to each other and to the bin edges), flat, and paper with strokes.
GrayPicture RandomPage(std::mt19937& random) {
  std::uniform_int_distribution<int> side(1, 40);
  const int width = side(random);
  const int height = side(random);
  const int kind = std::uniform_int_distribution<int>(0, 4)(random);
  const auto seed = static_cast<unsigned>(random());
  if (kind == 0) return RandomPicture(width, height, seed);
  if (kind == 1) return TwoLevelPicture(width, height, 0, 255, seed);
  GrayPicture picture = UniformPicture(width, height, 128);
  std::uniform_int_distribution<int> level(0, 255);
  const int base = level(random);
  for (std::uint8_t& p : picture.pixels) {
    const int noise = level(random);
    if (kind == 2) p = static_cast<std::uint8_t>(std::min(base + noise % 2, 255));
    if (kind == 3) p = static_cast<std::uint8_t>(base);
    if (kind == 4) p = static_cast<std::uint8_t>(noise < 40 ? 30 + noise : 200 + noise % 40);
  }
  return picture;
}

KernelRun Wolf(const GrayPicture& picture, int half, double weight, int threads) {
  return RunRawKernel(picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w, int h,
                                   std::uint8_t* dst, std::size_t dstPitch) {
    return ThresholdWolf(src, srcPitch, w, h, half, weight, dst, dstPitch, threads);
  });
}

KernelRun PageRange(const GrayPicture& picture, int half, double weight, double percentile,
                    int threads, double* range) {
  return RunRawKernel(picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w, int h,
                                   std::uint8_t* dst, std::size_t dstPitch) {
    *range = PageDeviationRange(src, srcPitch, w, h, half, percentile, threads);
    return ThresholdSauvolaPageRange(src, srcPitch, w, h, half, weight, percentile, dst, dstPitch,
                                     threads);
  });
}

// Weights inside and outside the estimate's range, which send every pixel to the exact chain.
const double kWeights[] = {0.3, 0.5, -0.2, 0, 1, 2.5, 1e-3, 1e7};
const double kPercentiles[] = {99, 50, 100, 1e-3, 75};

TEST(DeviationPaths, MatchTheReferencesOnRandomPages) {
  std::mt19937 random(20270104);
  for (int trial = 0; trial < 400; ++trial) {
    const GrayPicture picture = RandomPage(random);
    const int half = std::uniform_int_distribution<int>(0, 22)(random);
    const double weight = kWeights[random() % std::size(kWeights)];
    const double percentile = kPercentiles[random() % std::size(kPercentiles)];
    const int threads = std::uniform_int_distribution<int>(0, 5)(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(picture.width) + " by " +
                 std::to_string(picture.height) + ", half window " + std::to_string(half) + ", k " +
                 std::to_string(weight) + ", " + std::to_string(percentile) + "%, " +
                 std::to_string(threads) + " threads");
    const KernelRun wolf = Wolf(picture, half, weight, threads);
    ASSERT_TRUE(wolf.ok);
    EXPECT_EQ(wolf.white, OracleWolf(picture, 2 * half + 1, weight));
    double range = 0;
    const KernelRun ranged = PageRange(picture, half, weight, percentile, threads, &range);
    ASSERT_TRUE(ranged.ok);
    const double expectedRange = OraclePageRange(picture, 2 * half + 1, percentile);
    EXPECT_EQ(range, expectedRange);
    EXPECT_EQ(ranged.white, OracleSauvolaRange(picture, 2 * half + 1, weight, expectedRange));
    EXPECT_TRUE(wolf.paddingKept && ranged.paddingKept);
  }
}

// The largest variance of the exact chain, window by window.
double LargestVariance(const GrayPicture& picture, int half) {
  double most = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      double s1 = 0;
      double s2 = 0;
      double n = 0;
      for (int v = std::max(y - half, 0); v <= std::min(y + half, picture.height - 1); ++v) {
        for (int u = std::max(x - half, 0); u <= std::min(x + half, picture.width - 1); ++u) {
          const double p = picture.pixels[static_cast<std::size_t>(v * picture.width + u)];
          s1 += p;
          s2 += p * p;
          ++n;
        }
      }
      most = std::max(most, WindowVariance(s1, s2, n));
    }
  }
  return most;
}

// Band by band, the largest variance is the exact chain's to the last bit.
TEST(DeviationPaths, LargestVarianceIsTheExactChainsOnRandomPages) {
  std::mt19937 random(4);
  for (int trial = 0; trial < 300; ++trial) {
    const GrayPicture picture = RandomPage(random);
    const int half = std::uniform_int_distribution<int>(1, 12)(random);
    if (!WindowRowsServe(picture.width, picture.height, half)) continue;
    const GrayView view{picture.pixels.data(), static_cast<std::size_t>(picture.width),
                        picture.width, picture.height};
    double most = -1;
    ASSERT_TRUE(MostWindowVariance(view, half, 0, picture.height, &most));
    EXPECT_EQ(most, LargestVariance(picture, half)) << "trial " << trial;
  }
}

GrayPicture Row(const std::vector<std::uint8_t>& values) {
  GrayPicture picture = UniformPicture(static_cast<int>(values.size()), 1, 0);
  picture.pixels = values;
  return picture;
}

// The largest variance of rows of windows of three, by hand: 0 1 2 has 1/2, 1, 1/2 (the
// middle window's variance is exactly 1); 0 1 2 1 0 reaches 1 twice; 0 255 has 255^2 / 2
// at both pixels; a flat row has none.
TEST(DeviationPaths, TakeTheLargestVarianceWorkedByHand) {
  struct Case {
    std::vector<std::uint8_t> row;
    double most;
  };
  const Case cases[] = {
      {{0, 1, 2}, 1}, {{0, 1, 2, 1, 0}, 1}, {{0, 255}, 32512.5}, {{7, 7, 7, 7}, 0}};
  for (const Case& c : cases) {
    const GrayPicture picture = Row(c.row);
    const GrayView view{picture.pixels.data(), picture.pixels.size(), picture.width, 1};
    ASSERT_TRUE(WindowRowsServe(picture.width, 1, 1));
    double most = -1;
    ASSERT_TRUE(MostWindowVariance(view, 1, 0, 1, &most));
    EXPECT_EQ(most, c.most) << c.row.size() << " pixels";
  }
}

// A deviation exactly on a bin edge: the windows of 0 1 2 have deviations sqrt(1/2) (bin
// 45, 0.707 * 64 = 45.25) at both ends and exactly 1, bin 64, in the middle. The largest is
// 1; the middle rank of three, 45/64.
TEST(DeviationPaths, CountADeviationOnABinEdgeInItsOwnBin) {
  const GrayPicture picture = Row({0, 1, 2});
  for (const int threads : {1, 2}) {
    EXPECT_EQ(PageDeviationRange(picture.pixels.data(), 3, 3, 1, 1, 100, threads), 1.0);
    EXPECT_EQ(PageDeviationRange(picture.pixels.data(), 3, 3, 1, 1, 50, threads), 45.0 / 64);
  }
  std::uint64_t counts[kDeviationBins] = {};
  const GrayView view{picture.pixels.data(), 3, 3, 1};
  ASSERT_TRUE(CountDeviationBins(view, 1, 0, 1, kDeviationBinWidth, counts, kDeviationBins));
  EXPECT_EQ(counts[45], 2u);
  EXPECT_EQ(counts[64], 1u);
  EXPECT_EQ(counts[63], 0u);
}

// A flat window's variance is exactly 0 in the exact chain, for every level and every
// count the paths serve: S1 = p n, whose square is below 2^53, so S1^2 / n = p^2 n = S2
// exactly. The paths count on it to leave flat windows (a = 0) to their estimate.
TEST(DeviationPaths, FlatWindowsHaveNoVarianceAtAnyLevelAndCount) {
  int nonzero = 0;
  for (int n = 2; n <= kMostFastArea; ++n) {
    for (int p = 0; p < 256; ++p) {
      const double s1 = static_cast<double>(p) * n;
      if (WindowVariance(s1, s1 * p, n) != 0) ++nonzero;
    }
  }
  EXPECT_EQ(nonzero, 0);
}

// The paths serve windows of 2 to 66052 pixels, whose square sums stay below 2^32.
TEST(DeviationPaths, ServeOnlyWhereTheirSumsAreExact) {
  EXPECT_FALSE(WindowRowsServe(1, 1, 5));
  EXPECT_FALSE(WindowRowsServe(10, 10, 0));
  EXPECT_TRUE(WindowRowsServe(2, 1, 1));
  EXPECT_TRUE(WindowRowsServe(300, 300, 128));   // 257 by 257 = 66049 pixels
  EXPECT_FALSE(WindowRowsServe(300, 300, 129));  // 259 by 259
  EXPECT_TRUE(WindowRowsServe(2, 33026, 40000));
  EXPECT_FALSE(WindowRowsServe(2, 33027, 40000));
  EXPECT_TRUE(WindowRowsServe(66052, 1, 40000));
}

}  // namespace
