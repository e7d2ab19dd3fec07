#include <gtest/gtest.h>

#include <sched.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "binarization/bands.h"
#include "binarization/sauvola/sauvola_kernel.h"
#include "binarization/sauvola/sauvola_rows.h"
#include "support/oracle.h"
#include "support/process.h"
#include "support/raw_kernel.h"
#include "system/processors.h"

namespace {

constexpr std::uint8_t kFill = 0xA5;  // what an output holds before the kernel runs

KernelRun RunKernel(const GrayPicture& picture, int size, double weight,
                    SauvolaPath path = SauvolaPath::kAuto, int threads = 0) {
  return RunRawKernel(picture, [&](const std::uint8_t* src, std::size_t srcPitch, int width,
                                   int height, std::uint8_t* dst, std::size_t dstPitch) {
    return path == SauvolaPath::kAuto
               ? ThresholdSauvola(src, srcPitch, width, height, size >> 1, weight, dst, dstPitch,
                                  threads)
               : ThresholdSauvolaOnPath(path, src, srcPitch, width, height, size >> 1, weight, dst,
                                        dstPitch, threads);
  });
}

std::string Bits(const std::vector<std::uint8_t>& white) {
  std::string text;
  for (std::uint8_t w : white) text += w ? '1' : '0';
  return text;
}

// Every implementation the processor can run, the one the tool picks first.
std::vector<SauvolaPath> Paths() {
  std::vector<SauvolaPath> paths = {SauvolaPath::kAuto, SauvolaPath::kExact32,
                                    SauvolaPath::kExact64};
  for (SauvolaPath avx2 : {SauvolaPath::kAvx2Bound, SauvolaPath::kAvx2Single}) {
    if (SauvolaPathAvailable(avx2)) paths.push_back(avx2);
  }
  return paths;
}

void ExpectMatchesOracle(const GrayPicture& picture, int size, double weight, int threads = 0) {
  const std::string expected = Bits(OracleSauvola(picture, size, weight));
  for (SauvolaPath path : Paths()) {
    SCOPED_TRACE(testing::Message()
                 << picture.width << "x" << picture.height << " size " << size << " weight "
                 << weight << " path " << static_cast<int>(path) << " threads " << threads);
    const KernelRun run = RunKernel(picture, size, weight, path, threads);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.paddingKept);
    EXPECT_EQ(Bits(run.white), expected);
  }
}

struct OracleCase {
  const char* name;
  int width;
  int height;
};

class KernelAgainstOracle : public testing::TestWithParam<OracleCase> {};

// Every shape with every window from the single pixel to larger than the picture, every
// weight, and four kinds of content.
TEST_P(KernelAgainstOracle, MatchesBitForBit) {
  const OracleCase& c = GetParam();
  const std::vector<GrayPicture> pictures = {
      RandomPicture(c.width, c.height, 1), UniformPicture(c.width, c.height, 200),
      TwoLevelPicture(c.width, c.height, 20, 230, 2), BrightPicture(c.width, c.height, 3)};
  const int larger = 2 * std::max(c.width, c.height) + 3;
  for (const GrayPicture& picture : pictures) {
    for (int size : {0, 1, 2, 3, 4, 7, 16, larger}) {
      for (double weight : {0.0, 0.2, -0.2, 0.5, 1e300}) ExpectMatchesOracle(picture, size, weight);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelAgainstOracle,
    testing::Values(OracleCase{"OneByOne", 1, 1}, OracleCase{"OneRow", 13, 1},
                    OracleCase{"OneColumn", 1, 11}, OracleCase{"WidthSeven", 7, 6},
                    OracleCase{"WidthEight", 8, 5}, OracleCase{"WidthNine", 9, 9},
                    OracleCase{"Wide", 37, 9}, OracleCase{"Tall", 10, 29}),
    [](const testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

// Worked by hand, independently of the oracle, each choice of the method shown by a case
// that another choice would decide differently.
struct HandCase {
  const char* name;
  int width;
  int height;
  std::vector<std::uint8_t> pixels;
  int size;
  double weight;
  const char* bits;
};

TEST(KernelByHand, WorkedCases) {
  const HandCase cases[] = {
      // The window of every pixel is the whole row: n = 3, sum 380, squares 80650, mean
      // 126.67. Sample variance (80650 - 380^2 / 3) / 2 = 16258.3, deviation 127.51,
      // t = 126.67 * (1 + 0.5 * (127.51 / 128 - 1)) = 126.42: 0 and 125 black, 255 white.
      // The population deviation, 104.11, would give t = 114.85 and a white 125: 011.
      {"sample deviation", 3, 1, {0, 125, 255}, 5, 0.5, "001"},
      // Weight 0 makes t the mean. Windows {0, 3}, {0, 3, 6}, {3, 6}: means 1.5, 3, 4.5.
      // 0 < 1.5 is black; 3 is not below 3, so it stays white; 6 > 4.5 is white.
      {"only darker than t is black", 3, 1, {0, 3, 6}, 3, 0.0, "011"},
      // Window of the centre: mean 1960 / 9, sample variance 40000 / 9, deviation 66.67:
      // t = 217.8 * (1 + 0.2 * (0.5208 - 1)) = 196.9 > 40, so the centre is black. Each
      // corner window (240, 240, 240, 40) has t = 190 * (1 + 0.2 * (0.78 - 1)) = 181.7 <
      // 240, each edge window t = 191.7 < 240: white.
      {"dark centre", 3, 3, {240, 240, 240, 240, 40, 240, 240, 240, 240}, 3, 0.2, "111101111"},
      // Clipped windows: pixel 4 sees {200, 0}, mean 100, variance 20000, deviation 141.4,
      // t = 100 * (1 + 0.2 * (1.105 - 1)) = 102.1 > 0: black. Pixel 3 sees {200, 200, 0}:
      // mean 133.3, variance 13333, deviation 115.5, t = 133.3 * 0.9804 = 130.7 < 200.
      // Pixel 0 sees {200, 200}: deviation 0, t = 200 * 0.8 = 160 < 200.
      {"clipped at the border", 5, 1, {200, 200, 200, 200, 0}, 3, 0.2, "11110"},
  };
  for (const HandCase& c : cases) {
    GrayPicture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.pixels = c.pixels;
    for (SauvolaPath path : Paths()) {
      const KernelRun run = RunKernel(picture, c.size, c.weight, path);
      ASSERT_TRUE(run.ok) << c.name;
      EXPECT_EQ(Bits(run.white), c.bits) << c.name << " path " << static_cast<int>(path);
    }
  }
}

// Deviation 0 under rounding: 1031^2 pixels of 253 give s1^2 / n just above s2, so the
// variance comes out below zero. Taken as 0, t = 253 * 1.2 > 253 and every pixel is black;
// a negative variance would make the root, and so the threshold, not a number: white.
TEST(KernelByHand, VarianceBelowZeroIsTakenAsZero) {
  const GrayPicture picture = UniformPicture(1031, 1031, 253);
  for (SauvolaPath path : Paths()) {
    const KernelRun run = RunKernel(picture, 2 * 1031 + 1, -0.2, path);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(Bits(run.white), std::string(1031 * 1031, '0')) << static_cast<int>(path);
  }
}

TEST(KernelByHand, SingleWindowsAndSolidBlackAreAllWhite) {
  const GrayPicture noise = RandomPicture(12, 5, 9);
  for (int size : {0, 1}) {
    EXPECT_EQ(Bits(RunKernel(noise, size, 0.2).white), std::string(60, '1')) << size;
  }
  // Inside solid black the mean is 0, the threshold 0 or NaN, and 0 is not below it.
  EXPECT_EQ(Bits(RunKernel(UniformPicture(9, 9, 0), 5, 0.2).white), std::string(81, '1'));
}

TEST(KernelByHand, UniformWindowFollowsTheSignOfTheWeight) {
  // Deviation 0: t = v * (1 - k). Above v for a negative k, equal for k = 0.
  const GrayPicture picture = UniformPicture(6, 4, 100);
  EXPECT_EQ(Bits(RunKernel(picture, 3, 0.2).white), std::string(24, '1'));
  EXPECT_EQ(Bits(RunKernel(picture, 3, 0.0).white), std::string(24, '1'));
  EXPECT_EQ(Bits(RunKernel(picture, 3, -0.2).white), std::string(24, '0'));
}

// The fast path brings columns up to date as they join the window, eight at a time, and
// the rest of the row's columns after: every count of them left over, for two windows
// and pictures taller than them.
TEST(KernelAgainstOracleRows, EveryWidthPastTheWindow) {
  for (int width = 17; width <= 42; ++width) {
    const GrayPicture picture = RandomPicture(width, 40, static_cast<unsigned>(width));
    for (int size : {17, 33}) ExpectMatchesOracle(picture, size, 0.3);
  }
}

// Windows past 257 by 257 of bright pixels pass 2^32 in their squared sums: 32-bit
// cells would wrap, give a negative variance and turn everything white.
TEST(KernelWideWindows, BrightPageUnderHugeWindowIsBlackForNegativeWeight) {
  const KernelRun run = RunKernel(UniformPicture(300, 300, 255), 599, -0.2);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(Bits(run.white), std::string(300 * 300, '0'));
}

TEST(KernelWideWindows, BrightPictureMatchesOracle) {
  // 300 by 300 of about 250: the whole picture's squared sum passes 2^32.
  const GrayPicture picture = BrightPicture(300, 300, 11);
  ExpectMatchesOracle(picture, 31, 0.2);
  ExpectMatchesOracle(picture, 301, 0.2);
}

// Random pictures, windows and weights, from the single pixel to far past the picture and
// past 257 by 257, weights from 0 to 1e300 of either sign.
TEST(KernelDifferential, RandomCasesMatchOracle) {
  std::mt19937 random(20261222);
  const double weights[] = {0.0, 0.2, -0.2, 0.5, 1.0, -3.0, 0.034, 1e-3, 1e300, -1e300, 7.5};
  for (int trial = 0; trial < 160; ++trial) {
    const int width = 1 + static_cast<int>(random() % 70);
    const int height = 1 + static_cast<int>(random() % 40);
    const int kind = static_cast<int>(random() % 4);
    const auto seed = static_cast<unsigned>(random());
    const GrayPicture picture =
        kind == 0   ? RandomPicture(width, height, seed)
        : kind == 1 ? UniformPicture(width, height, static_cast<std::uint8_t>(seed))
        : kind == 2 ? TwoLevelPicture(width, height, static_cast<std::uint8_t>(seed % 60),
                                      static_cast<std::uint8_t>(200 + seed % 56), seed)
                    : BrightPicture(width, height, seed);
    const int sizes[] = {static_cast<int>(random() % 12), static_cast<int>(random() % 160),
                         static_cast<int>(257 + random() % 400), 2147483647};
    const int size = sizes[random() % 4];
    ExpectMatchesOracle(picture, size, weights[random() % (sizeof weights / sizeof *weights)]);
  }
}

// Where the threshold equals the pixel or lies a rounding away from it, the fast bound
// must hand the decision to the exact arithmetic. Weight 0 on two-level pictures puts
// many window means exactly on a pixel value; tiny and huge weights stress the margin.
TEST(KernelDifferential, ThresholdsAtThePixelValue) {
  for (double weight : {0.0, 1e-12, 0x1p-40, -0x1p-40, 0x1p40, -0x1p40, 1.0 / 3.0, 4.0, -0.2}) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      ExpectMatchesOracle(TwoLevelPicture(64, 40, 100, 101, seed), 5, weight);
      ExpectMatchesOracle(TwoLevelPicture(48, 32, 0, 255, seed), 3, weight);
      ExpectMatchesOracle(RandomPicture(64, 40, seed), 6, weight);
    }
  }
  // A window of values whose mean times (1 - k) lands exactly on the centre pixel.
  GrayPicture picture = UniformPicture(9, 9, 200);
  picture.pixels[40] = 160;  // t = 200 * (1 - 0.2) = 160 in a uniform window of 200s
  ExpectMatchesOracle(picture, 3, 0.2);
  // Weight 0 on a uniform picture: every threshold is a mean equal to its pixel, which a
  // product with a rounded reciprocal may miss by an ulp.
  for (int value : {1, 37, 160, 200, 255}) {
    for (int size = 3; size <= 15; size += 2)
      ExpectMatchesOracle(UniformPicture(37, 9, static_cast<std::uint8_t>(value)), size, 0.0);
  }
}

// Windows of whole pictures large enough to take the kernel's wide paths: sums of values past
// 2^31, a column taller than 2^32 / 255^2 rows.
TEST(KernelWideWindows, WholePictureWindowsOfLargePictures) {
  struct Case {
    const char* name;
    int width;
    int height;
  };
  for (const Case& c : {Case{"nine megapixels", 3000, 2900}, Case{"one tall column", 1, 70000},
                        Case{"one long row", 70000, 1}}) {
    const GrayPicture picture = RandomPicture(c.width, c.height, 17);
    const int size = 2 * std::max(c.width, c.height) + 1;
    for (double weight : {0.2, -0.3}) {
      const std::string expected = Bits(OracleWholePictureWindow(picture, weight));
      for (SauvolaPath path : Paths()) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " weight " << weight << " path " << static_cast<int>(path));
        const KernelRun run = RunKernel(picture, size, weight, path);
        ASSERT_TRUE(run.ok);
        EXPECT_TRUE(run.paddingKept);
        EXPECT_EQ(Bits(run.white), expected);
      }
    }
  }
}

// Windows of more than 4128 rows sliding across a wider picture: at the left border, the
// eight columns of 255s entering a window of random pixels add more than 2^31 to its
// square sum. Too large for the brute-force oracle, so every path is checked against the
// exact one.
TEST(KernelWideWindows, TallWindowsSlidingOverBrightColumns) {
  GrayPicture picture = RandomPicture(2100, 4131, 31);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 2065; x < picture.width; ++x) {
      picture.pixels[static_cast<std::size_t>(y) * 2100 + static_cast<std::size_t>(x)] = 255;
    }
  }
  for (double weight : {0.2, -0.2}) {
    const std::vector<std::uint8_t> expected =
        RunKernel(picture, 4131, weight, SauvolaPath::kExact64).white;
    for (SauvolaPath path : Paths()) {
      const KernelRun run = RunKernel(picture, 4131, weight, path);
      ASSERT_TRUE(run.ok);
      ASSERT_EQ(run.white.size(), expected.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) differing += run.white[i] != expected[i];
      EXPECT_EQ(differing, 0u) << "weight " << weight << " path " << static_cast<int>(path);
    }
  }
}

// Pixel 2's threshold is 27.00000000000006 in the exact chain: black, by a margin far
// smaller than the fast bound's. An estimate trusted without that margin calls it white.
TEST(KernelMargin, ThresholdAnUlpAboveItsPixel) {
  GrayPicture picture;
  picture.width = 8;
  picture.height = 1;
  picture.pixels = {16, 0, 27, 101, 99, 220, 153, 193};
  for (int size : {16, 17}) {
    for (SauvolaPath path : Paths()) {
      EXPECT_EQ(Bits(RunKernel(picture, size, 0x1.0af06a66838fbp+1, path).white), "00011111")
          << size << " path " << static_cast<int>(path);
    }
  }
}

// For pixels whose threshold meets their value, weights a few ulps either side: the fast
// path must hand every one of them to the exact arithmetic.
TEST(KernelMargin, WeightsWhereThresholdsMeetPixels) {
  std::mt19937 random(77);
  for (int trial = 0; trial < 300; ++trial) {
    const GrayPicture picture =
        RandomPicture(8 + static_cast<int>(random() % 9), 3, static_cast<unsigned>(random()));
    // The whole picture is every pixel's window.
    double s1 = 0;
    double s2 = 0;
    for (std::uint8_t p : picture.pixels) {
      s1 += p;
      s2 += static_cast<double>(p) * p;
    }
    const double n = static_cast<double>(picture.pixels.size());
    const double mean = s1 / n;
    const double deviation = std::sqrt((s2 - s1 * s1 / n) / (n - 1));
    const std::uint8_t pixel = picture.pixels[random() % picture.pixels.size()];
    // t = p where k = (p / m - 1) / (s / 128 - 1).
    double weight = (pixel / mean - 1) / (deviation / 128 - 1);
    if (!std::isfinite(weight)) continue;
    for (int step = 0; step < 4; ++step) weight = std::nextafter(weight, -HUGE_VAL);
    for (int step = 0; step < 8; ++step) {
      ExpectMatchesOracle(picture, 33, weight);
      weight = std::nextafter(weight, HUGE_VAL);
    }
  }
}

#if LUMIVANE_KERNEL_AVX2
// Eight windows' exact sums for the tests of the bounds: each of three values a, b and c,
// repeated, with any count from 2 to maxCount, of uniform, two-level, outlier or nearly
// uniform bright content (the last makes the variance a small difference of large sums).
struct EightWindows {
  std::uint64_t sum[8];
  std::uint64_t squareSum[8];
  std::uint64_t count[8];
};

EightWindows RandomWindows(std::mt19937_64& random, std::uint64_t maxCount) {
  auto below = [&](std::uint64_t bound) { return bound == 0 ? 0 : random() % bound; };
  EightWindows windows;
  for (int lane = 0; lane < 8; ++lane) {
    const std::uint64_t scales[] = {2, 9, 1000, 1000000, maxCount};
    const std::uint64_t n = 2 + below(std::min(scales[random() % 5], maxCount) - 1);
    std::uint64_t values[3];
    for (std::uint64_t& v : values) v = below(256);
    const int kind = static_cast<int>(random() % 5);
    if (kind == 1) values[1] = values[2] = values[0];           // uniform
    if (kind == 2) values[0] = 0, values[1] = values[2] = 255;  // two extremes
    if (kind == 4) values[1] = values[2] = 250 + below(6);      // bright, a few others
    std::uint64_t counts[3];
    counts[0] = kind == 3 ? 1 : below(kind == 4 ? std::min<std::uint64_t>(n + 1, 4) : n + 1);
    // kind 3: one outlier
    counts[1] = below(n - counts[0] + 1);
    counts[2] = n - counts[0] - counts[1];
    windows.sum[lane] = windows.squareSum[lane] = 0;
    for (int i = 0; i < 3; ++i) {
      windows.sum[lane] += counts[i] * values[i];
      windows.squareSum[lane] += counts[i] * values[i] * values[i];
    }
    windows.count[lane] = n;
  }
  return windows;
}

// Weights over the whole range the fast deciders accept.
double RandomWeight(std::mt19937_64& random, int trial) {
  const double fixedWeights[] = {0.2,     -0.2,     0.5,    1.0,     2.0854619026714523,
                                 0x1p-40, -0x1p-40, 0x1p40, -0x1p40, 1e-6,
                                 1000.0,  -7.5};
  if (trial % 2 == 0) return fixedWeights[random() % (sizeof fixedWeights / sizeof *fixedWeights)];
  const double mantissa = 1.0 + static_cast<double>(random() % (1u << 20)) / (1u << 20);
  return (random() % 2 ? 1 : -1) * std::ldexp(mantissa, static_cast<int>(random() % 81) - 40);
}

// A base for a window's square sum as the decider that does not centre may take it: the
// exact square sum of a pixel up to eight before, which differs from the window's by at
// most half of n 255^2 and by less than 2^31 (Avx2SingleDeciderFor); often at one of those
// extremes.
std::uint64_t BaseOf(std::mt19937_64& random, const EightWindows& w, int lane) {
  const std::uint64_t farthest =
      std::min<std::uint64_t>(w.count[lane] * static_cast<std::uint64_t>(kMaxSquare) / 2,
                              (std::uint64_t{1} << 31) - (1 << 20));
  const auto reach = static_cast<std::int64_t>(farthest);
  const std::int64_t offsets[] = {reach, -reach,
                                  static_cast<std::int64_t>(random() % (2 * farthest + 1)) - reach};
  const std::int64_t base = static_cast<std::int64_t>(w.squareSum[lane]) + offsets[random() % 3];
  return static_cast<std::uint64_t>(std::max<std::int64_t>(base, 0));
}

// A bracket [lower, upper] of eight thresholds from exact window sums.
using BracketFunction = void (*)(const EightWindows&, double weight, float lower[8],
                                 float upper[8]);

// For windows of every size a decider serves, from two pixels to maxCount, and weights
// over the whole range it accepts, the exact chain's threshold lies within its bracket.
void ExpectBracketHolds(BracketFunction bracket, std::uint64_t maxCount) {
  std::mt19937_64 random(4242);
  int checked = 0;
  for (int trial = 0; trial < 40000; ++trial) {
    const EightWindows w = RandomWindows(random, maxCount);
    const double weight = RandomWeight(random, trial);
    float lower[8];
    float upper[8];
    bracket(w, weight, lower, upper);
    for (int lane = 0; lane < 8; ++lane) {
      const double exact = SauvolaThreshold(w.sum[lane], w.squareSum[lane], w.count[lane], weight);
      ASSERT_TRUE(lower[lane] <= exact && exact <= upper[lane])
          << "sum " << w.sum[lane] << " squares " << w.squareSum[lane] << " n " << w.count[lane]
          << " weight " << weight << ": " << exact << " outside [" << lower[lane] << ", "
          << upper[lane] << "]";
      ++checked;
    }
  }
  EXPECT_GT(checked, 200000);
}

// The bound of the double-precision fast path, checked directly, for windows up to the
// largest whose sums it takes (its area times 255 below 2^32).
TEST(KernelMargin, ExactThresholdLiesWithinTheFastBracket) {
  if (!SauvolaPathAvailable(SauvolaPath::kAvx2Bound)) GTEST_SKIP() << "no AVX2 here";
  ExpectBracketHolds(
      [](const EightWindows& w, double weight, float lower[8], float upper[8]) {
        double sum[8];
        double squareSum[8];
        double area[8];
        for (int lane = 0; lane < 8; ++lane) {
          sum[lane] = static_cast<double>(w.sum[lane]);
          squareSum[lane] = static_cast<double>(w.squareSum[lane]);
          area[lane] = static_cast<double>(w.count[lane]);
        }
        SauvolaAvx2Bracket(sum, squareSum, area, weight, lower, upper);
      },
      16843008);
}

// The same for the single-precision path, for windows up to the largest it takes (its area
// times 255 below 2^31).
TEST(KernelMargin, ExactThresholdLiesWithinTheSingleBracket) {
  if (!SauvolaPathAvailable(SauvolaPath::kAvx2Single)) GTEST_SKIP() << "no AVX2 here";
  ExpectBracketHolds(
      [](const EightWindows& w, double weight, float lower[8], float upper[8]) {
        static std::mt19937_64 random(808);
        std::uint64_t base[8];
        for (int lane = 0; lane < 8; ++lane) base[lane] = BaseOf(random, w, lane);
        SauvolaSingleBracket(w.sum, w.squareSum, w.count, base, weight, false, 1.0, lower, upper);
      },
      8421504);
  ExpectBracketHolds(
      [](const EightWindows& w, double weight, float lower[8], float upper[8]) {
        SauvolaSingleBracket(w.sum, w.squareSum, w.count, nullptr, weight, true, 1.0, lower, upper);
      },
      131071);
}

// Windows of one value with one to three others, and weights that put the exact threshold
// on a pixel value of the window or a few ulps either side of it: how many of them the
// single-precision bracket, its margin scaled, decides against the exact chain. Centred,
// windows of 20 to 179 pixels a side; not, of 363 to 1002 (more than 131071 pixels), each
// square sum from a base up to the farthest one the decider may take it from.
int SingleBracketMisdecisions(double marginScale, bool centred) {
  std::mt19937_64 random(11);
  int wrong = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const std::uint64_t side = centred ? 20 + random() % 160 : 363 + random() % 640;
    const std::uint64_t n = side * side;
    const std::uint64_t common = 200 + random() % 56;
    const std::uint64_t other = random() % 256;
    const std::uint64_t others = 1 + random() % 4;
    const std::uint64_t sum = (n - others) * common + others * other;
    const std::uint64_t squareSum = (n - others) * common * common + others * other * other;
    const double s1 = static_cast<double>(sum);
    const double area = static_cast<double>(n);
    const double mean = s1 / area;
    const double deviation =
        std::sqrt((static_cast<double>(squareSum) - s1 * s1 / area) / (area - 1));
    for (std::uint64_t pixel : {common, other}) {
      // t = p where k = (p / m - 1) / (s / 128 - 1).
      double weight = (static_cast<double>(pixel) / mean - 1) / (deviation / 128 - 1);
      if (!(std::fabs(weight) >= 0x1p-40 && std::fabs(weight) <= 0x1p40)) continue;
      for (int step = 0; step < 3; ++step) weight = std::nextafter(weight, -HUGE_VAL);
      for (int step = 0; step < 6; ++step, weight = std::nextafter(weight, HUGE_VAL)) {
        EightWindows w;
        std::uint64_t base[8];
        for (int lane = 0; lane < 8; ++lane) {
          w.sum[lane] = sum;
          w.squareSum[lane] = squareSum;
          w.count[lane] = n;
        }
        for (int lane = 0; lane < 8; ++lane) base[lane] = BaseOf(random, w, lane);
        float lower[8];
        float upper[8];
        SauvolaSingleBracket(w.sum, w.squareSum, w.count, base, weight, centred, marginScale, lower,
                             upper);
        const bool black =
            !IsWhiteSauvola(sum, squareSum, n, weight, static_cast<std::uint8_t>(pixel));
        const auto p = static_cast<float>(pixel);
        for (int lane = 0; lane < 8; ++lane)
          wrong += (lower[lane] > p && !black) || (upper[lane] <= p && black);
      }
    }
  }
  return wrong;
}

// The proven margin decides none of those windows wrongly; a quarter of it does: the
// margin is not far larger than what the single-precision chain needs.
TEST(KernelMargin, SingleBracketShrunkToAQuarterMisdecides) {
  if (!SauvolaPathAvailable(SauvolaPath::kAvx2Single)) GTEST_SKIP() << "no AVX2 here";
  for (bool centred : {true, false}) {
    SCOPED_TRACE(centred ? "centred" : "from a base");
    EXPECT_EQ(SingleBracketMisdecisions(1.0, centred), 0);
    EXPECT_GT(SingleBracketMisdecisions(0.25, centred), 0);
  }
}
#endif

// One of those windows as a picture: 165 by 165 pixels of 251 with four of 254, whose
// window is the whole picture. The weight puts the exact threshold on 254 itself, so those
// four pixels are white; the single-precision estimate lies 3e-5 above 254, more than a
// quarter of its margin: trusted, it would call them black.
TEST(KernelMargin, ThresholdOnThePixelWithinTheSingleMargin) {
  GrayPicture picture = UniformPicture(165, 165, 251);
  for (std::size_t at : {17u, 4321u, 17000u, 27000u}) picture.pixels[at] = 254;
  const double weight = -0x1.87b3d3710c0b1p-7;
  ExpectMatchesOracle(picture, 331, weight);
  EXPECT_EQ(OracleWholePictureWindow(picture, weight)[4321], 1);
}

// The same for a window of more than 131071 pixels, whose square sums the decider takes
// from a base: 372 by 372 pixels of 251 with six of 250. The exact threshold is 250 itself,
// so those six are white; the estimate lies 9e-4 above 250, a third of its margin.
TEST(KernelMargin, ThresholdOnThePixelWithinTheMarginOfAWindowFromABase) {
  GrayPicture picture = UniformPicture(372, 372, 251);
  const std::size_t at[] = {0u, 9u, 4321u, 50007u, 99999u, 138383u};
  for (std::size_t i : at) picture.pixels[i] = 250;
  const double weight = 0x1.051a0cc84a3bdp-8;
  const std::vector<std::uint8_t> expected = OracleWholePictureWindow(picture, weight);
  for (std::size_t i : at) EXPECT_EQ(expected[i], 1);
  for (SauvolaPath path : Paths()) {
    const KernelRun run = RunKernel(picture, 745, weight, path);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(Bits(run.white), Bits(expected)) << "path " << static_cast<int>(path);
  }
}

// Windows of more than 131071 pixels sliding across a picture of bright and random parts:
// square sums past 2^32 that change from pixel to pixel, each block's taken from its base.
// Checked against the exact path, as the brute-force oracle would take too long.
TEST(KernelWideWindows, SlidingWindowsOfMoreThan131071Pixels) {
  GrayPicture picture = BrightPicture(701, 523, 41);
  const GrayPicture noise = RandomPicture(701, 523, 42);
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    if ((i % 701) / 97 % 2 == 1 || (i / 701) / 61 % 3 == 1) picture.pixels[i] = noise.pixels[i];
  }
  for (int size : {737, 1001}) {
    for (double weight : {0.2, -0.2, 0.0, 0.5}) {
      const std::vector<std::uint8_t> expected =
          RunKernel(picture, size, weight, SauvolaPath::kExact64).white;
      for (SauvolaPath path : Paths()) {
        for (int threads : {1, 3}) {
          const KernelRun run = RunKernel(picture, size, weight, path, threads);
          ASSERT_TRUE(run.ok);
          EXPECT_TRUE(run.paddingKept);
          EXPECT_EQ(Bits(run.white), Bits(expected))
              << "size " << size << " weight " << weight << " path " << static_cast<int>(path)
              << " threads " << threads;
        }
      }
    }
  }
}

// The caller's rounding mode neither changes a decision nor is lost. Pixel 0's threshold
// lies within an ulp or so of 99: rounding downward decides it white.
TEST(KernelRoundingMode, DecidesRoundingToNearestAndKeepsTheCallersMode) {
  GrayPicture picture;
  picture.width = 8;
  picture.height = 1;
  picture.pixels = {99, 206, 239, 189, 230, 118, 144, 73};
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    for (SauvolaPath path : Paths()) {
      ASSERT_EQ(std::fesetround(mode), 0);
      const KernelRun run = RunKernel(picture, 17, 0x1.8634d8a74a733p-1, path);
      const int after = std::fegetround();
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(Bits(run.white), "01111110")
          << "mode " << mode << " path " << static_cast<int>(path);
      EXPECT_EQ(after, mode);
    }
  }
}

// Bands of rows, each with column sums of its own: the same bits whatever their number,
// down to bands of one row, and past the rows there are.
TEST(KernelThreads, EveryCountDecidesAsTheOracle) {
  const std::vector<GrayPicture> pictures = {RandomPicture(45, 29, 21), BrightPicture(19, 40, 22),
                                             TwoLevelPicture(70, 13, 30, 220, 23)};
  for (const GrayPicture& picture : pictures) {
    for (int threads : {1, 2, 3, 7, picture.height, picture.height + 5}) {
      for (int size : {3, 8, 31, 2 * picture.height + 1})
        ExpectMatchesOracle(picture, size, 0.2, threads);
    }
  }
  // A picture larger than one thread's share, at the default count.
  const GrayPicture large = RandomPicture(700, 900, 24);
  ExpectMatchesOracle(large, 15, 0.3);
  ExpectMatchesOracle(large, 15, 0.3, 7);
}

// Windows taller than the bands, whose start-up sums are built once for all
// bands: windows that begin and end inside other bands, at the picture's edges, and cover
// one band or many.
TEST(KernelThreads, WindowsTallerThanTheBands) {
  const std::vector<GrayPicture> pictures = {RandomPicture(23, 200, 25), BrightPicture(41, 97, 26)};
  for (const GrayPicture& picture : pictures) {
    for (int threads : {2, 5, 16, 33}) {
      for (int size : {9, 41, 101, 257}) ExpectMatchesOracle(picture, size, -0.3, threads);
    }
  }
}

// The default count of threads for a picture, worked by hand on 1, 2 and 4 processors:
// sqrt(pixels / 16384), within the processors and the rows. The processors are read once in
// a process, so each count is checked in a run of this program of its own, on that many of
// this process's processors (LUMIVANE_TEST_PROCESSORS tells the run how many it has).
TEST(KernelThreads, DefaultStaysWithinProcessorsRowsAndWhatPays) {
  struct Case {
    int width;
    int height;
    int threads[3];  // on 1, 2 and 4 processors
  };
  const Case cases[] = {
      {181, 181, {1, 1, 1}},      // 32761 / 16384 = 1: one thread
      {255, 255, {1, 1, 1}},      // 65025 / 16384 = 3, sqrt(3) = 1
      {384, 384, {1, 2, 3}},      // 147456 / 16384 = 9, sqrt(9) = 3
      {1024, 1024, {1, 2, 4}},    // 64, sqrt(64) = 8
      {1 << 20, 1, {1, 1, 1}},    // 64, 8, but one row
      {1 << 20, 3, {1, 2, 3}},    // 192, 13, but three rows
      {40000, 40000, {1, 2, 4}},  // 97656250, 9882: the processors
  };
  const char* given = std::getenv("LUMIVANE_TEST_PROCESSORS");
  if (given != nullptr) {
    const int processors = std::atoi(given);
    const int column = processors == 1 ? 0 : processors == 2 ? 1 : 2;
    ASSERT_EQ(UsableProcessors(), processors);
    for (const Case& c : cases) {
      EXPECT_EQ(DefaultSauvolaThreads(c.width, c.height), c.threads[column])
          << c.width << " by " << c.height << " on " << processors;
    }
    return;
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) processors.push_back(cpu);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int checked = 0;
  for (const int count : {1, 2, 4}) {
    // Fewer usable here (an affinity or a quota below count): that count cannot be checked.
    if (UsableProcessors() < count) continue;
    std::string list;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      list += (i > 0 ? "," : "") + std::to_string(processors[i]);
    }
    ProcessLimits limits;
    limits.environment = {{"LUMIVANE_TEST_PROCESSORS", std::to_string(count)}};
    const ProcessResult result =
        RunProcess({"taskset", "-c", list, self,
                    "--gtest_filter=KernelThreads.DefaultStaysWithinProcessorsRowsAndWhatPays"},
                   ".", limits);
    EXPECT_EQ(result.status, 0) << count << " processors:\n" << result.out << result.err;
    ++checked;
  }
  EXPECT_GE(checked, 1);
}

// The count of threads chosen for a picture, worked by hand: a count forced far above the
// processors (7016 for the rows of an A4 page at 600 dpi) gets the processors, one within
// them is kept even where it would not pay, and the default is sqrt(pixels / 16384) within
// the processors and the rows.
TEST(KernelThreads, ForcedOrDefaultCountStaysWithinProcessorsAndRows) {
  struct Case {
    std::int64_t width;
    std::int64_t height;
    int asked;
    int usable;
    int threads;
  };
  for (const Case& c : {
           Case{4960, 7016, 7016, 15, 15},        // forced far above: the processors
           Case{4960, 7016, 7016, 2, 2},          // the same on two
           Case{4960, 7016, 8, 15, 8},            // forced within them: kept
           Case{256, 256, 15, 15, 15},            // kept even where it does not pay
           Case{4960, 7016, 0, 15, 15},           // default: sqrt(2123) = 46, then 15
           Case{1024, 1024, 0, 15, 8},            // default: sqrt(64)
           Case{1024, 1024, 0, 4, 4},             //   within four processors
           Case{181, 181, 0, 15, 1},              // 32761 / 16384 = 1: one thread
           Case{255, 255, 0, 15, 1},              // below 4 threads' cost: sqrt(3) = 1
           Case{1 << 20, 3, 0, 15, 3},            // no more than the rows
           Case{1 << 20, 3, 50, 15, 3},           //   forced too
           Case{40000, 40000, 2147483647, 1, 1},  // one processor
           Case{0, 0, 0, 15, 1},                  // an empty picture: one
       }) {
    EXPECT_EQ(ThreadsFor(c.width, c.height, c.asked, c.usable), c.threads)
        << c.width << " by " << c.height << ", asked " << c.asked << ", usable " << c.usable;
  }
}

// Bands for the threads by the load, worked by hand: one each while the threads and the
// others running fit the processors, two each once they do not.
TEST(KernelThreads, BandsForThreadsDoubleWhereOthersShareTheProcessors) {
  struct Case {
    int threads;
    int others;
    int usable;
    std::int64_t bands;
  };
  for (const Case& c :
       {Case{15, 0, 15, 15}, Case{15, 1, 15, 30}, Case{8, 7, 15, 8}, Case{8, 8, 15, 16},
        Case{2, 0, 2, 2}, Case{2, 1, 2, 4}, Case{1, 100, 15, 1}, Case{0, 0, 15, 1}}) {
    EXPECT_EQ(BandsForThreads(c.threads, c.others, c.usable), c.bands)
        << c.threads << " threads, " << c.others << " others, " << c.usable << " usable";
  }
}

// The bands a count becomes within the bands' memory, 64 MiB, worked by hand.
TEST(KernelThreads, BandsStayWithinTheirMemoryWhateverTheCount) {
  struct Case {
    std::int64_t rows;
    std::int64_t asked;
    std::int64_t bandBytes;
    int bands;
  };
  for (const Case& c : {
           Case{7016, 7016, 1 << 20, 64},      // a megabyte a band: 64 of them
           Case{7016, 7016, 322712, 207},      // A4 at 600 dpi on the AVX2 path: 67108864 / 322712
           Case{7016, 15, 322712, 15},         // fewer asked: kept
           Case{100, 1000, 1024, 100},         // no more than the rows
           Case{10, 5, std::int64_t{1} << 30,  // a band that alone needs more: still one
                1},
           Case{10, 0, 100, 1},  // none asked: one
           Case{10, 7, 0, 7},    // no memory a band
       }) {
    EXPECT_EQ(BandsWithinMemory(c.rows, c.asked, c.bandBytes), c.bands)
        << c.rows << " rows, asked " << c.asked << ", " << c.bandBytes << " bytes a band";
  }
}

// Asked for a band a row, a wide picture is decided in as many bands as fit in their memory
// (every path's band holds at least 40 bytes a column), and decided alike.
TEST(KernelThreads, AFarLargerCountKeepsWithinTheBandsMemory) {
  const GrayPicture picture = RandomPicture(20000, 400, 31);
  const std::size_t pitch = (static_cast<std::size_t>(picture.width) + 7) / 8;
  std::vector<std::uint8_t> one(pitch * static_cast<std::size_t>(picture.height), kFill);
  std::vector<std::uint8_t> many = one;
  ASSERT_TRUE(ThresholdSauvola(picture.pixels.data(), static_cast<std::size_t>(picture.width),
                               picture.width, picture.height, 15, 0.3, one.data(), pitch, 1));
  int bands = 0;
  BandsDecided told;
  told.begin = [](void* context, int, int, int count, const std::uint8_t*, std::size_t) {
    *static_cast<int*>(context) = count;
    return true;
  };
  told.decided = [](void*, int, int, int) {};
  told.context = &bands;
  ASSERT_TRUE(ThresholdSauvolaTelling(
      picture.pixels.data(), static_cast<std::size_t>(picture.width), picture.width, picture.height,
      15, 0.3, many.data(), pitch, picture.height, &told));
  EXPECT_GT(bands, 1);
  EXPECT_LE(std::int64_t{bands} * 40 * picture.width, kBandsMemoryBytes) << bands << " bands";
  EXPECT_TRUE(many == one);
}

TEST(KernelRejects, NegativeGeometryAndWindowWithoutTouchingTheOutput) {
  std::uint8_t src[4] = {1, 2, 3, 4};
  std::uint8_t dst[2] = {kFill, kFill};
  EXPECT_FALSE(ThresholdSauvola(src, 2, 2, 2, -1, 0.2, dst, 1));
  EXPECT_FALSE(ThresholdSauvola(src, 2, -2, 2, 1, 0.2, dst, 1));
  EXPECT_FALSE(ThresholdSauvola(src, 2, 2, -2, 1, 0.2, dst, 1));
  EXPECT_FALSE(ThresholdSauvola(src, 2, 2, 2, 1, 0.2, dst, 1, -1));
  EXPECT_TRUE(ThresholdSauvola(src, 2, 0, 2, 1, 0.2, dst, 1));
  EXPECT_TRUE(ThresholdSauvola(nullptr, 0, 2, 0, 1, 0.2, nullptr, 0));
  EXPECT_EQ(dst[0], kFill);
  EXPECT_EQ(dst[1], kFill);
}

}  // namespace
