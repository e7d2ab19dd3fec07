// The methods beside Sauvola's threshold against their brute-force references, with the
// choices each method makes worked by hand on tiny inputs.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "binarization/background_otsu.h"
#include "binarization/despeckle.h"
#include "binarization/local_range.h"
#include "binarization/methods.h"
#include "binarization/sauvola_kernel.h"
#include "evaluation/evaluation.h"
#include "support/method_oracle.h"
#include "support/oracle.h"
#include "support/pictures.h"
#include "support/raw_kernel.h"

namespace {

// The kernels run on pitches wider than the rows (RunRawKernel).
KernelRun RunOn(const GrayPicture& picture, const RawKernel& kernel) {
  return RunRawKernel(picture, kernel);
}

// Paper with dark strokes and a slope of light: pictures on which every method finds ink.
GrayPicture PageLike(int width, int height, unsigned seed) {
  GrayPicture picture = RandomPicture(width, height, seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t& p =
          picture.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)];
      const int noise = p % 23;
      const bool stroke = (x / 3 + y / 5) % 4 == 0;
      p = static_cast<std::uint8_t>((stroke ? 60 : 230 - (x + y) % 90) + noise);
    }
  }
  return picture;
}

struct PictureCase {
  const char* name;
  GrayPicture picture;
  int size;
};

std::vector<PictureCase> PictureCases() {
  return {
      {"random", RandomPicture(29, 17, 3), 7},
      {"page_like", PageLike(61, 43, 8), 15},
      {"window_past_the_picture", PageLike(13, 9, 2), 41},
      {"two_levels", TwoLevelPicture(33, 21, 40, 200, 6), 5},
      {"one_row", RandomPicture(37, 1, 9), 3},
      {"one_column", RandomPicture(1, 23, 4), 9},
      {"single_pixel_windows", RandomPicture(10, 6, 1), 1},
  };
}

class LocalRange : public testing::TestWithParam<PictureCase> {};

TEST_P(LocalRange, PageRangeMatchesTheOracleOnAnyThreads) {
  const PictureCase& c = GetParam();
  for (const double percentile : {99.0, 50.0, 100.0}) {
    const double range = OraclePageRange(c.picture, c.size, percentile);
    const std::vector<std::uint8_t> expected = OracleSauvolaRange(c.picture, c.size, 0.3, range);
    for (const int threads : {1, 3, 0}) {
      SCOPED_TRACE(std::to_string(percentile) + "% on " + std::to_string(threads) + " threads");
      KernelRun run = RunOn(c.picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w,
                                           int h, std::uint8_t* dst, std::size_t dstPitch) {
        EXPECT_EQ(PageDeviationRange(src, srcPitch, w, h, c.size / 2, percentile, threads), range);
        return ThresholdSauvolaPageRange(src, srcPitch, w, h, c.size / 2, 0.3, percentile, dst,
                                         dstPitch, threads);
      });
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.white, expected);
      EXPECT_TRUE(run.paddingKept);
    }
  }
}

TEST_P(LocalRange, WolfMatchesTheOracleOnAnyThreads) {
  const PictureCase& c = GetParam();
  for (const double weight : {0.5, 0.2, -0.3}) {
    const std::vector<std::uint8_t> expected = OracleWolf(c.picture, c.size, weight);
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(weight) + " on " + std::to_string(threads) + " threads");
      const KernelRun run =
          RunOn(c.picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w, int h,
                               std::uint8_t* dst, std::size_t dstPitch) {
            return ThresholdWolf(src, srcPitch, w, h, c.size / 2, weight, dst, dstPitch, threads);
          });
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.white, expected);
      EXPECT_TRUE(run.paddingKept);
    }
  }
}

// With Sauvola's own range, the kernel with a range decides as the plain one does.
TEST_P(LocalRange, RangeOf128IsThePlainKernel) {
  const PictureCase& c = GetParam();
  const KernelRun run = RunOn(c.picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w,
                                             int h, std::uint8_t* dst, std::size_t dstPitch) {
    return ThresholdSauvolaRange(src, srcPitch, w, h, c.size / 2, 0.4, 128, dst, dstPitch, 2);
  });
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.white, OracleSauvola(c.picture, c.size, 0.4));
}

INSTANTIATE_TEST_SUITE_P(Pictures, LocalRange, testing::ValuesIn(PictureCases()),
                         [](const testing::TestParamInfo<PictureCase>& info) {
                           return std::string(info.param.name);
                         });

// The percentile's rank rule, by hand: 10 values in bins 0 (3), 2 (5) and 3 (2). Rank
// ceil(p / 100 * 10): 30% is rank 3, the last of bin 0; 31% rank 4, in bin 2; 80% rank 8,
// the last of bin 2; 81% rank 9, in bin 3; 99% rank 10, the largest; a tiny p rank 1.
TEST(PercentileBin, TakesTheValueOfNearestRank) {
  const std::uint64_t counts[] = {3, 0, 5, 2};
  EXPECT_EQ(PercentileBin(counts, 4, 30), 0);
  EXPECT_EQ(PercentileBin(counts, 4, 31), 2);
  EXPECT_EQ(PercentileBin(counts, 4, 80), 2);
  EXPECT_EQ(PercentileBin(counts, 4, 81), 3);
  EXPECT_EQ(PercentileBin(counts, 4, 99), 3);
  EXPECT_EQ(PercentileBin(counts, 4, 1e-9), 0);
  const std::uint64_t empty[] = {0, 0};
  EXPECT_EQ(PercentileBin(empty, 2, 50), -1);
}

// Wolf's page figures, by hand, on the row 0 99 200 with a window of 3. The windows
// (0 99), (0 99 200), (99 200) have means 49.5, 99.667, 149.5 and deviations 70.004,
// 100.0017, 71.418: R = 100.0017, the largest, and M = 0, the darkest pixel. With k = 0.5:
//   left:   t = 24.75 + 0.5 * 0.70003 * 49.5 = 42.08 > 0: black;
//   centre: t = 49.83 + 0.5 * 1 * 99.667 = 99.667 > 99: black (with Sauvola's R = 128 it
//           would be 49.83 + 0.5 * 0.78126 * 99.667 = 88.77: white);
//   right:  t = 74.75 + 0.5 * 0.71417 * 149.5 = 128.1 < 200: white.
TEST(Wolf, TakesTheDarkestPixelAndTheLargestDeviationOfThePage) {
  const GrayPicture row{3, 1, {0, 99, 200}};
  const KernelRun run = RunOn(row, [&](const std::uint8_t* src, std::size_t srcPitch, int w, int h,
                                       std::uint8_t* dst, std::size_t dstPitch) {
    return ThresholdWolf(src, srcPitch, w, h, 1, 0.5, dst, dstPitch, 1);
  });
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.white, std::vector<std::uint8_t>({0, 0, 1}));
}

class NormalisedOtsu : public testing::TestWithParam<PictureCase> {};

TEST_P(NormalisedOtsu, MatchesTheOracleOnAnyThreads) {
  const PictureCase& c = GetParam();
  // Background sizes that reduce by 1 (a median alone), 2, 3 and 7, none dividing the sides.
  for (const int backgroundSize : {5, 18, 27, 63}) {
    const BackgroundGrid grid = BackgroundGridFor(backgroundSize);
    const std::vector<std::uint8_t> expected =
        OracleNormalisedOtsu(c.picture, grid.factor, grid.radius);
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::to_string(backgroundSize) + " on " + std::to_string(threads));
      const KernelRun run = RunOn(c.picture, [&](const std::uint8_t* src, std::size_t srcPitch,
                                                 int w, int h, std::uint8_t* dst,
                                                 std::size_t dstPitch) {
        return ThresholdNormalisedOtsu(src, srcPitch, w, h, backgroundSize, dst, dstPitch, threads);
      });
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.white, expected);
      EXPECT_TRUE(run.paddingKept);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, NormalisedOtsu, testing::ValuesIn(PictureCases()),
                         [](const testing::TestParamInfo<PictureCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(BackgroundGrid, ReducesSoThatNineCellsSpanTheSize) {
  EXPECT_EQ(BackgroundGridFor(151).factor, 17);  // 151 / 9 = 16.8
  EXPECT_EQ(BackgroundGridFor(151).radius, 4);
  EXPECT_EQ(BackgroundGridFor(18).factor, 2);
  EXPECT_EQ(BackgroundGridFor(5).factor, 1);  // below nine pixels: the median alone
  EXPECT_EQ(BackgroundGridFor(5).radius, 2);
  EXPECT_EQ(BackgroundGridFor(100000).factor, kMaxBackgroundFactor);
  // The largest size a setting can hold: rounding its ninth must not overflow.
  EXPECT_EQ(BackgroundGridFor(std::numeric_limits<int>::max()).factor, kMaxBackgroundFactor);
  EXPECT_EQ(BackgroundGridFor(std::numeric_limits<int>::max()).radius, kBackgroundRadius);
}

// Otsu's choice, by hand. Levels 10 (3 pixels), 20 (1) and 200 (4): N = 8, S = 850. For t
// from 10 to 19, n = 3, S(t) = 30: (8 * 30 - 3 * 850)^2 / (3 * 5) = 355740; from 20 to 199,
// n = 4, S(t) = 50: (400 - 3400)^2 / 16 = 562500, the most: t = 20, the first of the tie.
// Two levels 0 and 2: t = 0 and t = 1 tie, and 0 wins. One level alone: no split.
TEST(OtsuThreshold, MaximisesTheBetweenClassVarianceAndTakesTheFirstOfATie) {
  std::uint64_t counts[256] = {};
  counts[10] = 3;
  counts[20] = 1;
  counts[200] = 4;
  EXPECT_EQ(OtsuThreshold(counts), 20);
  std::uint64_t pair[256] = {};
  pair[0] = 1;
  pair[2] = 1;
  EXPECT_EQ(OtsuThreshold(pair), 0);
  std::uint64_t single[256] = {};
  single[77] = 9;
  EXPECT_EQ(OtsuThreshold(single), -1);
}

// The lower median, by hand: 10 20 30 40 with a radius of 1. Windows (10 20): rank 0 of
// 2, 10; (10 20 30): 20; (20 30 40): 30; (30 40): 30, the lower of the two.
TEST(MedianFilter, TakesTheLowerMedianOfTheClippedWindow) {
  const std::uint8_t src[] = {10, 20, 30, 40};
  std::uint8_t dst[4] = {};
  ASSERT_TRUE(MedianFilter(src, 4, 4, 1, 1, dst, 4));
  EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 4), std::vector<std::uint8_t>({10, 20, 30, 30}));
  // Two rows: the window of (0, 0) is 10 20 / 50 60, whose lower median is 20.
  const std::uint8_t two[] = {10, 20, 30, 40, 50, 60, 70, 80};
  std::uint8_t out[8] = {};
  ASSERT_TRUE(MedianFilter(two, 4, 4, 2, 1, out, 4));
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(out[5], 30);  // 10 20 30 50 60 70: rank (6 - 1) / 2 = 2
  // A radius past any side, up to the largest int: every window is the whole picture,
  // 10 20 30 40 50 60 70 80, whose lower median is 40.
  for (int radius : {4, 1000, std::numeric_limits<int>::max()}) {
    std::uint8_t whole[8] = {};
    ASSERT_TRUE(MedianFilter(two, 4, 4, 2, radius, whole, 4));
    EXPECT_EQ(std::vector<std::uint8_t>(whole, whole + 8), std::vector<std::uint8_t>(8, 40))
        << radius;
  }
}

// A despeckle fixture written as rows: '#' black, '.' white.
struct SpeckleCase {
  const char* name;
  std::vector<std::string> rows;
  long long minPixels;
  std::vector<std::string> expected;
};

std::vector<std::uint8_t> WhiteOf(const std::vector<std::string>& rows) {
  std::vector<std::uint8_t> white;
  for (const std::string& row : rows) {
    for (const char c : row) white.push_back(c == '#' ? 0 : 1);
  }
  return white;
}

// The despeckle as a kernel for RunOn: src holds one byte per pixel, nonzero for white,
// which are packed into dst's bits before the small components are removed in place.
bool DespeckleBytes(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                    std::uint8_t* dst, std::size_t dstPitch, long long minPixels) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t& byte =
          dst[static_cast<std::size_t>(y) * dstPitch + static_cast<std::size_t>(x / 8)];
      const auto mask = static_cast<std::uint8_t>(0x80u >> (x % 8));
      byte = static_cast<std::uint8_t>(
          src[static_cast<std::size_t>(y) * srcPitch + static_cast<std::size_t>(x)] != 0
              ? byte | mask
              : byte & ~mask);
    }
  }
  return RemoveSmallInk(dst, dstPitch, width, height, minPixels);
}

class Despeckle : public testing::TestWithParam<SpeckleCase> {};

TEST_P(Despeckle, RemovesTheComponentsWorkedByHand) {
  const SpeckleCase& c = GetParam();
  const int width = static_cast<int>(c.rows[0].size());
  const int height = static_cast<int>(c.rows.size());
  GrayPicture picture{width, height, WhiteOf(c.rows)};
  const KernelRun run = RunOn(picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w,
                                           int h, std::uint8_t* dst, std::size_t dstPitch) {
    return DespeckleBytes(src, srcPitch, w, h, dst, dstPitch, c.minPixels);
  });
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.white, WhiteOf(c.expected));
  EXPECT_EQ(run.white, OracleDespeckle(picture.pixels, width, height, c.minPixels));
  EXPECT_TRUE(run.paddingKept);
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, Despeckle,
    testing::Values(
        // A diagonal of three pixels is one component of 3 when corners connect (8), three
        // of 1 when only edges would (4): it stays at 3, and the lone pixel of 1 goes.
        SpeckleCase{"corners_connect", {"#....", ".#..#", "..#.."}, 3, {"#....", ".#...", "..#.."}},
        // A V whose arms (2 pixels each) meet a row later: one component of 5, kept at 5,
        // removed at 6. The union of runs from two earlier components is what counts.
        SpeckleCase{
            "arms_that_meet_kept", {"#...#", ".#.#.", "..#.."}, 5, {"#...#", ".#.#.", "..#.."}},
        SpeckleCase{
            "arms_that_meet_removed", {"#...#", ".#.#.", "..#.."}, 6, {".....", ".....", "....."}},
        // A U: two arms that a later row joins, after both were counted apart, 8 pixels.
        SpeckleCase{"u_joined_below", {"#..#", "#..#", "####"}, 9, {"....", "....", "...."}},
        SpeckleCase{
            "u_kept", {"#..#", "#..#", "####", "...."}, 8, {"#..#", "#..#", "####", "...."}},
        // Runs on the last row close at the end; a width past a byte boundary.
        SpeckleCase{
            "last_row_and_wide", {"...........", "##.......##"}, 3, {"...........", "..........."}},
        // minPixels 1 or less changes nothing.
        SpeckleCase{"nothing_below_one", {"#.#", ".#."}, 1, {"#.#", ".#."}}),
    [](const testing::TestParamInfo<SpeckleCase>& info) { return std::string(info.param.name); });

TEST(Despeckle, MatchesTheOracleOnRandomInk) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    for (const long long minPixels : {2LL, 5LL, 30LL}) {
      const GrayPicture noise = RandomPicture(45, 31, seed);
      GrayPicture white = noise;
      // About 40% black: components of every size, merging in every way.
      for (std::uint8_t& p : white.pixels) p = p < 102 ? 0 : 1;
      const KernelRun run = RunOn(white, [&](const std::uint8_t* src, std::size_t srcPitch, int w,
                                             int h, std::uint8_t* dst, std::size_t dstPitch) {
        return DespeckleBytes(src, srcPitch, w, h, dst, dstPitch, minPixels);
      });
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.white, OracleDespeckle(white.pixels, 45, 31, minPixels))
          << seed << " " << minPixels;
    }
  }
}

struct ResolutionCase {
  unsigned dotsPerMetreX;
  unsigned dotsPerMetreY;
  double dotsPerInch;
  bool recorded;
};

// 11811 dots per metre is 300 dpi; 2835 is the 72 dpi FreeImage gives a file without one.
TEST(Resolution, FallsBackTo300DpiWhereNoneIsRecorded) {
  const ResolutionCase cases[] = {
      {11811, 11811, 299.9994, true},
      {23622, 23622, 599.9988, true},
      {11811, 23622, 449.9991, true},
      {0, 11811, 300, false},
      {11811, 0, 300, false},
      {2835, 2835, 300, false},
      {400000, 400000, 300, false},
      // The bounds as FreeImage keeps them: 100 dpi read from a file is 3937 dots per metre
      // (99.9998 dpi), 4800 dpi 188976; one dot per metre beyond either is none.
      {3937, 3937, 99.9998, true},
      {188976, 188976, 4799.9904, true},
      {3937, 3938, 100.0125, true},
      {3936, 3936, 300, false},
      {188977, 188977, 300, false},
  };
  for (const ResolutionCase& c : cases) {
    const PageResolution resolution = ResolutionOf(c.dotsPerMetreX, c.dotsPerMetreY);
    EXPECT_NEAR(resolution.dotsPerInch, c.dotsPerInch, 1e-3) << c.dotsPerMetreX;
    EXPECT_EQ(resolution.recorded, c.recorded) << c.dotsPerMetreX;
  }
}

TEST(Resolution, SettingsScaleWithTheResolution) {
  const BinarizationSettings at300 = SettingsForResolution(BinarizationMethod::kWolf, 300);
  const BinarizationSettings at600 = SettingsForResolution(BinarizationMethod::kWolf, 600);
  EXPECT_EQ(at600.size, 2 * at300.size + 1);  // kept odd
  EXPECT_EQ(at600.weight, at300.weight);
  EXPECT_EQ(SettingsForResolution(BinarizationMethod::kSauvola, 300).size, 61);
  EXPECT_EQ(SettingsForResolution(BinarizationMethod::kSauvola, 150).size, 31);
  EXPECT_EQ(SettingsForResolution(BinarizationMethod::kSauvola, 10).size, 3);
  const BinarizationSettings degraded300 = DegradedPageSettings(300);
  const BinarizationSettings degraded600 = DegradedPageSettings(600);
  EXPECT_EQ(degraded300.method, BinarizationMethod::kNormalisedOtsu);
  EXPECT_EQ(degraded600.backgroundSize, 2 * degraded300.backgroundSize + 1);
  EXPECT_EQ(degraded600.minInk, 4 * degraded300.minInk);  // an area: the square
}

// Through the library's pictures: each method decides as its kernel does, then the small
// components go; the result carries the source's resolution.
TEST(BinarizeWithMethod, EachMethodThroughTheLibrarysScanLines) {
  GrayPicture gray = PageLike(37, 29, 4);
  // Specks of ink on the paper between the strokes, for the despeckle.
  for (const int at : {2 * 37 + 5, 10 * 37 + 20, 20 * 37 + 33}) {
    gray.pixels[static_cast<std::size_t>(at)] = 0;
  }
  const Picture source = MakeGrayBitmap(gray, 23622);
  struct Expectation {
    BinarizationSettings settings;
    std::vector<std::uint8_t> white;
  };
  BinarizationSettings sauvola;
  sauvola.size = 9;
  sauvola.weight = 0.3;
  BinarizationSettings range = sauvola;
  range.method = BinarizationMethod::kSauvolaPageRange;
  range.percentile = 90;
  BinarizationSettings wolf = sauvola;
  wolf.method = BinarizationMethod::kWolf;
  BinarizationSettings otsu;
  otsu.method = BinarizationMethod::kNormalisedOtsu;
  otsu.backgroundSize = 18;
  BinarizationSettings otsuClean = otsu;
  otsuClean.minInk = 40;
  const BackgroundGrid grid = BackgroundGridFor(18);
  const std::vector<Expectation> cases = {
      {sauvola, OracleSauvola(gray, 9, 0.3)},
      {range, OracleSauvolaRange(gray, 9, 0.3, OraclePageRange(gray, 9, 90))},
      {wolf, OracleWolf(gray, 9, 0.3)},
      {otsu, OracleNormalisedOtsu(gray, grid.factor, grid.radius)},
      {otsuClean,
       OracleDespeckle(OracleNormalisedOtsu(gray, grid.factor, grid.radius), 37, 29, 40)},
  };
  for (const Expectation& c : cases) {
    const Picture output(BinarizeWithMethod(source.get(), c.settings));
    ASSERT_TRUE(output);
    EXPECT_EQ(FreeImage_GetBPP(output.get()), 1u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(output.get()), 23622u);
    EXPECT_EQ(ReadBits(output.get()), c.white)
        << static_cast<int>(c.settings.method) << " " << c.settings.minInk;
  }
  EXPECT_NE(cases[3].white, cases[4].white);  // the despeckle had something to do
}

TEST(BinarizeWithMethod, RefusesWhatItCannotDo) {
  const Picture source = MakeGrayBitmap(RandomPicture(8, 8, 1));
  const Picture colour(FreeImage_Allocate(8, 8, 24));
  BinarizationSettings good;
  EXPECT_EQ(BinarizeWithMethod(nullptr, good), nullptr);
  EXPECT_EQ(BinarizeWithMethod(colour.get(), good), nullptr);
  BinarizationSettings bad = good;
  bad.size = -1;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad = good;
  bad.method = BinarizationMethod::kNormalisedOtsu;
  bad.backgroundSize = 0;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad = good;
  bad.method = BinarizationMethod::kSauvolaPageRange;
  bad.percentile = 0;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad.percentile = 100.5;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad = good;
  bad.threads = -2;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
}

// The methods compute rounding to nearest whatever the caller set, and give its mode back.
TEST(BinarizeWithMethod, RoundsToNearestWhateverTheCallersMode) {
  const GrayPicture gray = PageLike(31, 23, 9);
  const std::vector<std::uint8_t> expected = OracleWolf(gray, 7, 0.4);
  const int saved = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  const KernelRun run = RunOn(gray, [&](const std::uint8_t* src, std::size_t srcPitch, int w, int h,
                                        std::uint8_t* dst, std::size_t dstPitch) {
    return ThresholdWolf(src, srcPitch, w, h, 3, 0.4, dst, dstPitch, 2);
  });
  const int after = std::fegetround();
  std::fesetround(saved);
  EXPECT_EQ(after, FE_UPWARD);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.white, expected);
}

// The mode for degraded pages keeps the clean sample page as good as a fixed setting.
TEST(DegradedPageMode, KeepsTheSamplePageAbove91) {
  const std::string dir = LUMIVANE_SOURCE_DIR "/samples/";
  const Picture page(FreeImage_Load(FIF_PNG, (dir + "page.png").c_str(), 0));
  const Picture truthPicture(FreeImage_Load(FIF_PNG, (dir + "page-truth.png").c_str(), 0));
  ASSERT_TRUE(page);
  ASSERT_TRUE(truthPicture);
  const PageResolution resolution =
      ResolutionOf(FreeImage_GetDotsPerMeterX(page.get()), FreeImage_GetDotsPerMeterY(page.get()));
  ASSERT_TRUE(resolution.recorded);
  const Picture result(
      BinarizeWithMethod(page.get(), DegradedPageSettings(resolution.dotsPerInch)));
  ASSERT_TRUE(result);
  const Picture truth8(FreeImage_ConvertToGreyscale(truthPicture.get()));
  const int width = static_cast<int>(FreeImage_GetWidth(page.get()));
  const int height = static_cast<int>(FreeImage_GetHeight(page.get()));
  std::vector<std::uint8_t> ink;
  std::vector<std::uint8_t> truth;
  for (int y = 0; y < height; ++y) {
    const BYTE* bits = FreeImage_GetScanLine(result.get(), height - 1 - y);
    const BYTE* gray = FreeImage_GetScanLine(truth8.get(), height - 1 - y);
    for (int x = 0; x < width; ++x) {
      ink.push_back(((bits[x / 8] >> (7 - x % 8)) & 1) == 0 ? 1 : 0);
      truth.push_back(gray[x] < 128 ? 1 : 0);
    }
  }
  const auto pitch = static_cast<std::size_t>(width);
  const double fMeasure =
      FMeasure(CountInkAgreement(ink.data(), pitch, truth.data(), pitch, width, height));
  EXPECT_GE(fMeasure, 91.0);
  std::printf("degraded mode on the sample page: F-measure %.2f\n", fMeasure);
}

}  // namespace
