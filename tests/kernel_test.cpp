#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "binarization/sauvola_kernel.h"
#include "support/oracle.h"

namespace {

constexpr std::uint8_t kFill = 0xA5;  // what the output holds before the kernel runs
constexpr std::size_t kSrcSlack = 5;  // source pitch wider than its width
constexpr std::size_t kDstSlack = 3;  // output pitch wider than needed

struct KernelRun {
  bool ok = false;
  std::vector<std::uint8_t> white;  // one byte per pixel, 1 white
  bool paddingKept = true;          // bits past the last column and pitch slack untouched
};

KernelRun RunKernel(const GrayPicture& picture, int size, double weight,
                    SauvolaPath path = SauvolaPath::kAuto) {
  const std::size_t srcPitch = static_cast<std::size_t>(picture.width) + kSrcSlack;
  const std::size_t dstPitch = (static_cast<std::size_t>(picture.width) + 7) / 8 + kDstSlack;
  std::vector<std::uint8_t> src(srcPitch * static_cast<std::size_t>(picture.height), 0x7f);
  for (int y = 0; y < picture.height; ++y) {
    std::uint8_t* row = src.data() + static_cast<std::size_t>(y) * srcPitch;
    for (int x = 0; x < picture.width; ++x) row[x] = picture.At(x, y);
  }
  std::vector<std::uint8_t> dst(dstPitch * static_cast<std::size_t>(picture.height), kFill);
  KernelRun run;
  run.ok = path == SauvolaPath::kAuto
               ? ThresholdSauvola(src.data(), srcPitch, picture.width, picture.height, size >> 1,
                                  weight, dst.data(), dstPitch)
               : ThresholdSauvolaOnPath(path, src.data(), srcPitch, picture.width,
                                        picture.height, size >> 1, weight, dst.data(), dstPitch);
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = dst.data() + static_cast<std::size_t>(y) * dstPitch;
    for (int x = 0; x < picture.width; ++x) run.white.push_back((row[x / 8] >> (7 - x % 8)) & 1);
    const int used = picture.width % 8;
    if (used != 0) {
      const auto spare = static_cast<std::uint8_t>(0xffu >> used);
      if ((row[picture.width / 8] & spare) != (kFill & spare)) run.paddingKept = false;
    }
    for (std::size_t b = (static_cast<std::size_t>(picture.width) + 7) / 8; b < dstPitch; ++b) {
      if (row[b] != kFill) run.paddingKept = false;
    }
  }
  return run;
}

std::string Bits(const std::vector<std::uint8_t>& white) {
  std::string text;
  for (std::uint8_t w : white) text += w ? '1' : '0';
  return text;
}

// Every implementation the processor can run, the one the tool picks first.
std::vector<SauvolaPath> Paths() {
  std::vector<SauvolaPath> paths = {SauvolaPath::kAuto, SauvolaPath::kPortable,
                                    SauvolaPath::kGeneric};
  if (SauvolaPathAvailable(SauvolaPath::kAvx2)) paths.push_back(SauvolaPath::kAvx2);
  return paths;
}

void ExpectMatchesOracle(const GrayPicture& picture, int size, double weight) {
  const std::string expected = Bits(OracleSauvola(picture, size, weight));
  for (SauvolaPath path : Paths()) {
    SCOPED_TRACE(testing::Message() << picture.width << "x" << picture.height << " size "
                                    << size << " weight " << weight << " path "
                                    << static_cast<int>(path));
    const KernelRun run = RunKernel(picture, size, weight, path);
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

// Worked by hand, to keep the oracle honest too.
TEST(KernelByHand, DarkCentreOfThreeByThree) {
  // Window of the centre: mean 1960 / 9, sample variance 40000 / 9, deviation 66.67:
  // t = 217.8 * (1 + 0.2 * (0.5208 - 1)) = 196.9 > 40, so the centre is black. Each corner
  // window (240, 240, 240, 40) has t = 190 * (1 + 0.2 * (0.78 - 1)) = 181.7 < 240, each
  // edge window t = 191.7 < 240: white.
  GrayPicture picture = UniformPicture(3, 3, 240);
  picture.pixels[4] = 40;
  const KernelRun run = RunKernel(picture, 3, 0.2);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(Bits(run.white), "111101111");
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

TEST(KernelByHand, EvenSizesUseTheNextOddWindow) {
  const GrayPicture picture = RandomPicture(40, 35, 4);
  EXPECT_EQ(Bits(RunKernel(picture, 2, 0.3).white), Bits(RunKernel(picture, 3, 0.3).white));
  EXPECT_EQ(Bits(RunKernel(picture, 30, 0.3).white), Bits(RunKernel(picture, 31, 0.3).white));
  EXPECT_NE(Bits(RunKernel(picture, 3, 0.3).white), Bits(RunKernel(picture, 5, 0.3).white));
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
    for (int size = 3; size <= 15; size += 2) ExpectMatchesOracle(UniformPicture(37, 9, static_cast<std::uint8_t>(value)), size, 0.0);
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
        SCOPED_TRACE(testing::Message() << c.name << " weight " << weight << " path "
                                        << static_cast<int>(path));
        const KernelRun run = RunKernel(picture, size, weight, path);
        ASSERT_TRUE(run.ok);
        EXPECT_TRUE(run.paddingKept);
        EXPECT_EQ(Bits(run.white), expected);
      }
    }
  }
}

TEST(KernelRejects, NegativeGeometryAndWindowWithoutTouchingTheOutput) {
  std::uint8_t src[4] = {1, 2, 3, 4};
  std::uint8_t dst[2] = {kFill, kFill};
  EXPECT_FALSE(ThresholdSauvola(src, 2, 2, 2, -1, 0.2, dst, 1));
  EXPECT_FALSE(ThresholdSauvola(src, 2, -2, 2, 1, 0.2, dst, 1));
  EXPECT_FALSE(ThresholdSauvola(src, 2, 2, -2, 1, 0.2, dst, 1));
  EXPECT_TRUE(ThresholdSauvola(src, 2, 0, 2, 1, 0.2, dst, 1));
  EXPECT_TRUE(ThresholdSauvola(nullptr, 0, 2, 0, 1, 0.2, nullptr, 0));
  EXPECT_EQ(dst[0], kFill);
  EXPECT_EQ(dst[1], kFill);
}

}  // namespace
