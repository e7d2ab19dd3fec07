// The methods beside Sauvola's threshold against their brute-force references, with the
// choices each method makes worked by hand on tiny inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "binarization/methods/background_otsu.h"
#include "binarization/methods/despeckle.h"
#include "binarization/methods/local_range.h"
#include "binarization/methods/methods.h"
#include "binarization/sauvola/sauvola_kernel.h"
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

// The bed, by hand: 8 by 3 pixels, columns 0 and 1 a scanner's bed at 20 (one pixel of it at
// 10), the rest paper at 200 with one ink pixel of 100 at column 5. A background of size 3 is
// the 3 by 3 median: 20 on columns 0 and 1, 200 from column 2 on (6 of its 9 pixels are
// paper); the paper, the lower median of the 24 cells, is 200, the bed below 60. The bed's
// dark pixel has level floor(255 * 10 / 20) = 127, as the ink pixel does (255 * 100 / 200),
// but lies on the bed: level 255. Otsu splits the ink from the paper alone, at 127 (1 of 24
// pixels, no dark mark): high 140, low 127, and the ink pixel alone is black.
TEST(NormalisedOtsuByHand, TakesNoInkFromTheBed) {
  GrayPicture picture{8, 3, std::vector<std::uint8_t>(24, 200)};
  for (int y = 0; y < 3; ++y) {
    picture.pixels[static_cast<std::size_t>(y) * 8] = 20;
    picture.pixels[static_cast<std::size_t>(y) * 8 + 1] = 20;
  }
  picture.pixels[8] = 10;
  picture.pixels[8 + 5] = 100;
  std::vector<std::uint8_t> expected(24, 1);
  expected[8 + 5] = 0;
  const KernelRun run = RunOn(picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w,
                                           int h, std::uint8_t* dst, std::size_t dstPitch) {
    return ThresholdNormalisedOtsu(src, srcPitch, w, h, 3, dst, dstPitch, 1);
  });
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.white, expected);
  EXPECT_EQ(OracleNormalisedOtsu(picture, 1, 1), expected);
}

TEST(BackgroundGrid, ReducesSoThatNineCellsSpanTheSize) {
  EXPECT_EQ(BackgroundGridFor(151).factor, 17);  // 151 / 9 = 16.8
  EXPECT_EQ(BackgroundGridFor(151).radius, 4);
  EXPECT_EQ(BackgroundGridFor(18).factor, 2);
  // Rounded, not raised: 22 / 9 = 2.44 and 85 / 9 = 9.44 go down, 41 / 9 = 4.56 up.
  EXPECT_EQ(BackgroundGridFor(22).factor, 2);
  EXPECT_EQ(BackgroundGridFor(85).factor, 9);
  EXPECT_EQ(BackgroundGridFor(41).factor, 5);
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

// Otsu above a level, by hand: levels 10 (3), 20 (1) and 200 (4) from level 11 on leave 20
// (1) and 200 (4): the only split is t = 20 (up to 199 all tie; the first wins). From 21 on
// only 200 is left: no split.
TEST(OtsuThreshold, FromALevelLeavesTheLevelsBelowIt) {
  std::uint64_t counts[256] = {};
  counts[10] = 3;
  counts[20] = 1;
  counts[200] = 4;
  EXPECT_EQ(OtsuThresholdFrom(counts, 0), 20);
  EXPECT_EQ(OtsuThresholdFrom(counts, -5), 20);
  EXPECT_EQ(OtsuThresholdFrom(counts, 11), 20);
  EXPECT_EQ(OtsuThresholdFrom(counts, 21), -1);
}

// The page's thresholds, by hand.
// - Ink and paper: 100 pixels at 40 and 900 at 255. Otsu splits at 40 (the first of the
//   tie up to 254); 100 of 1000 is no dark mark. high = 40 + round(21.5) = 62, low =
//   max(2 * 40 - 255, 40) = 40, the ink's mean.
// - Dark marks: 2 pixels at 0, 100 at 230 and 898 at 255. Otsu over all splits the 2 from
//   the rest (t = 0: (1000 * 0 - 2 * S)^2 / (2 * 998) with S = 251,990 is the largest), 2 of
//   1000 is under 1/200: split again above 0, at 230. high = 230 + round(2.5) = 233, low =
//   max(205, 230) = 230, the mean of the levels 1 to 230 alone: the marks are no ink class.
//   (Where the ink class spreads far below t, 2t - 255 is the higher: the random histograms
//   below hold both.)
// - 5 marks of 1000 are exactly 1/200: they are kept as the class, t = 0, high 26, low 0.
// - One level alone: nothing splits, nothing is black.
TEST(PageThresholds, SplitTheInkFromThePaperPastAFewDarkMarks) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint64_t>> levels;  // level, pixels
    int otsu;
    int high;
    int low;
  };
  const Case cases[] = {
      {"ink_and_paper", {{40, 100}, {255, 900}}, 40, 62, 40},
      {"dark_marks", {{0, 2}, {230, 100}, {255, 898}}, 230, 233, 230},
      {"five_marks_are_ink", {{0, 5}, {230, 100}, {255, 895}}, 0, 26, 0},
      {"one_level", {{255, 50}}, -1, -1, -1},
  };
  for (const Case& c : cases) {
    std::uint64_t counts[256] = {};
    for (const auto& [level, pixels] : c.levels) counts[level] = pixels;
    const PageThresholds t = PageThresholdsOf(counts);
    EXPECT_EQ(t.otsu, c.otsu) << c.name;
    EXPECT_EQ(t.high, c.high) << c.name;
    EXPECT_EQ(t.low, c.low) << c.name;
    const OracleThresholds o = OracleThresholdsOf(std::vector<double>(counts, counts + 256));
    EXPECT_EQ(o.otsu, c.otsu) << c.name;
    EXPECT_EQ(o.high, c.high) << c.name;
    EXPECT_EQ(o.low, c.low) << c.name;
  }
}

// Random histograms against the oracle: every rule, dark marks or not.
TEST(PageThresholds, MatchTheOracleOnRandomHistograms) {
  unsigned state = 7;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 8) & 0xffffu;
  };
  int strictFromT = 0;
  int strictFromMean = 0;
  for (int round = 0; round < 300; ++round) {
    std::uint64_t counts[256] = {};
    const int levels = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < levels; ++i) counts[next() % 256] += 1 + next() % (i == 0 ? 5000 : 60);
    if (round % 3 == 0) counts[255] += 20000;  // paper
    const OracleThresholds o = OracleThresholdsOf(std::vector<double>(counts, counts + 256));
    const PageThresholds k = PageThresholdsOf(counts);
    EXPECT_EQ(k.otsu, o.otsu) << round;
    EXPECT_EQ(k.high, o.high) << round;
    EXPECT_EQ(k.low, o.low) << round;
    if (k.otsu >= 0) ++(k.low == 2 * k.otsu - 255 ? strictFromT : strictFromMean);
  }
  EXPECT_GT(strictFromT, 0);
  EXPECT_GT(strictFromMean, 0);
}

// The sizes for measured strokes, by hand: 4 strokes a background, at least 21 and at most
// 301; 4 strokes a window, at least 15, made odd.
TEST(SizesForStrokes, FollowTheStrokesWithinTheirBounds) {
  EXPECT_EQ(BackgroundSizeForStrokes(0), 21);
  EXPECT_EQ(BackgroundSizeForStrokes(5), 21);  // 20
  EXPECT_EQ(BackgroundSizeForStrokes(6), 24);
  EXPECT_EQ(BackgroundSizeForStrokes(18), 72);
  EXPECT_EQ(BackgroundSizeForStrokes(75), 300);
  EXPECT_EQ(BackgroundSizeForStrokes(76), 301);
  EXPECT_EQ(BackgroundSizeForStrokes(std::numeric_limits<int>::max()), 301);
  EXPECT_EQ(WindowForStrokes(0), 15);
  EXPECT_EQ(WindowForStrokes(3), 15);  // 12
  EXPECT_EQ(WindowForStrokes(4), 17);  // 16, made odd
  EXPECT_EQ(WindowForStrokes(10), 41);
  EXPECT_EQ(WindowForStrokes(std::numeric_limits<int>::max()), 4093);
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

// The hysteresis step, by hand: '#' black at the lenient threshold, 's' black at the strict
// one too (a seed). A component without a seed goes whatever its size; one with a seed stays
// when it is large enough; a seed joins its component through a corner too.
struct SeededCase {
  const char* name;
  std::vector<std::string> rows;
  long long minPixels;
  std::vector<std::string> expected;
};

class Hysteresis : public testing::TestWithParam<SeededCase> {};

TEST_P(Hysteresis, KeepsTheSeededComponentsWorkedByHand) {
  const SeededCase& c = GetParam();
  const int width = static_cast<int>(c.rows[0].size());
  const int height = static_cast<int>(c.rows.size());
  std::vector<std::string> lenient = c.rows;
  std::vector<std::string> strict = c.rows;
  for (std::string& row : lenient) {
    for (char& ch : row) ch = ch == 's' ? '#' : ch;
  }
  for (std::string& row : strict) {
    for (char& ch : row) ch = ch == 's' ? '#' : '.';
  }
  const GrayPicture picture{width, height, WhiteOf(lenient)};
  const GrayPicture seedPicture{width, height, WhiteOf(strict)};
  // The seeds packed as bits, a row a byte or two.
  const std::size_t seedsPitch = (static_cast<std::size_t>(width) + 7) / 8 + 1;
  std::vector<std::uint8_t> seeds(seedsPitch * static_cast<std::size_t>(height), 0xff);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (seedPicture.At(x, y) == 0) {
        seeds[static_cast<std::size_t>(y) * seedsPitch + static_cast<std::size_t>(x / 8)] &=
            static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
      }
    }
  }
  const KernelRun run = RunOn(picture, [&](const std::uint8_t* src, std::size_t srcPitch, int w,
                                           int h, std::uint8_t* dst, std::size_t dstPitch) {
    DespeckleBytes(src, srcPitch, w, h, dst, dstPitch, 0);
    return RemoveUnseededInk(dst, dstPitch, seeds.data(), seedsPitch, w, h, c.minPixels);
  });
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.white, WhiteOf(c.expected));
  EXPECT_TRUE(run.paddingKept);
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, Hysteresis,
    testing::Values(
        // Two strokes, the left one seeded: the right one goes.
        SeededCase{"unseeded_goes", {"#..#", "s..#", "#..#"}, 1, {"#...", "#...", "#..."}},
        // A seed reached through a corner, and a lone seed kept at 1 pixel.
        SeededCase{"through_a_corner",
                   {"#...", ".#..", "..s.", "....", "...s"},
                   1,
                   {"#...", ".#..", "..#.", "....", "...#"}},
        // A seeded component of 3 below minPixels 4 goes; the seeded one of 4 stays.
        SeededCase{"seeded_but_small", {"ss...", "#..##", "...#s"}, 4, {".....", "...##", "...##"}},
        // A U whose seed is on one arm: the bottom row joins the other arm to it, rows later.
        SeededCase{
            "joined_below", {"s..#", "#..#", "#..#", "####"}, 1, {"#..#", "#..#", "#..#", "####"}},
        // No seed anywhere: the page turns white.
        SeededCase{"no_seed", {"##.", ".##"}, 1, {"...", "..."}}),
    [](const testing::TestParamInfo<SeededCase>& info) { return std::string(info.param.name); });

// The stroke widths, by hand. An upright bar 3 wide and 10 high: every pixel's run across is
// 3, down 10. Add a flat bar 12 wide and 2 high apart from it: 30 pixels with runs 3 across
// and 10 down, 24 with 12 across and 2 down. Across, half of 54 is 27: the runs of 3 hold 30,
// so 3; down, runs of 2 hold 24 and of 10 another 30: 10. Runs past 1023 count as 1023.
// The stroke widths of a picture given one byte a pixel (nonzero white), packed into bits on
// a pitch wider than the rows; the oracle's figures must agree.
StrokeWidths MeasuredStrokes(const GrayPicture& white) {
  StrokeWidths widths{-2, -2};
  RunOn(white, [&](const std::uint8_t* src, std::size_t srcPitch, int w, int h, std::uint8_t* dst,
                   std::size_t dstPitch) {
    DespeckleBytes(src, srcPitch, w, h, dst, dstPitch, 0);
    widths = MeasureStrokeWidths(dst, dstPitch, w, h);
    return true;
  });
  const OracleStrokes oracle = OracleStrokeWidths(white.pixels, white.width, white.height);
  EXPECT_EQ(widths.across, oracle.across);
  EXPECT_EQ(widths.down, oracle.down);
  return widths;
}

TEST(StrokeWidths, TakeTheMedianRunOfAnInkPixel) {
  std::vector<std::string> rows(12, std::string(20, '.'));
  for (int y = 0; y < 10; ++y) rows[static_cast<std::size_t>(y)].replace(1, 3, "###");
  auto measure = [](const std::vector<std::string>& picture) {
    return MeasuredStrokes(GrayPicture{static_cast<int>(picture[0].size()),
                                       static_cast<int>(picture.size()), WhiteOf(picture)});
  };
  StrokeWidths widths = measure(rows);
  EXPECT_EQ(widths.across, 3);
  EXPECT_EQ(widths.down, 10);
  rows[10].replace(6, 12, "############");
  rows[11].replace(6, 12, "############");
  widths = measure(rows);
  EXPECT_EQ(widths.across, 3);
  EXPECT_EQ(widths.down, 10);
  widths = measure({"....", "...."});
  EXPECT_EQ(widths.across, 0);
  EXPECT_EQ(widths.down, 0);
  widths = measure({std::string(1030, '#')});
  EXPECT_EQ(widths.across, 1023);
  EXPECT_EQ(widths.down, 1);
  // Dashes down one column, two pixels each, parted by rows of eight white pixels.
  widths = measure({"#........", "#........", ".........", "#........", "#........", ".........",
                    "#........", "#........"});
  EXPECT_EQ(widths.across, 1);
  EXPECT_EQ(widths.down, 2);
}

TEST(StrokeWidths, MatchTheOracleOnRandomInk) {
  // Dense ink, and sparse ink whose runs down end in bytes of eight white pixels.
  struct InkCase {
    unsigned seed;
    int darkest;  // levels below it are ink
  };
  for (const InkCase& ink :
       {InkCase{4u, 140}, InkCase{5u, 140}, InkCase{6u, 140}, InkCase{7u, 40}, InkCase{8u, 25}}) {
    GrayPicture white = RandomPicture(53, 37, ink.seed);
    for (std::uint8_t& p : white.pixels) p = p < ink.darkest ? 0 : 1;
    const StrokeWidths widths = MeasuredStrokes(white);
    EXPECT_GT(widths.across, 0) << ink.seed;  // ink, whose runs the oracle checked
  }
}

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

// The documented settings, pinned: every size from the page's strokes, the first pass at 51
// pixels and 16 at 300 dpi; every k from the page (kWeightFromPage, a NaN); the degraded
// mode removes components under 16 pixels.
TEST(Resolution, SettingsAreTheDocumentedOnesScaledWithTheResolution) {
  for (const BinarizationMethod method :
       {BinarizationMethod::kSauvola, BinarizationMethod::kSauvolaPageRange,
        BinarizationMethod::kWolf}) {
    const BinarizationSettings at300 = SettingsForResolution(method, 300);
    EXPECT_EQ(at300.method, method);
    EXPECT_EQ(at300.size, kSizeFromPage);
    EXPECT_TRUE(std::isnan(at300.weight)) << at300.weight;
    EXPECT_EQ(at300.strokeProbeSize, 51);
    EXPECT_EQ(at300.strokeProbeMinInk, 16);
    EXPECT_EQ(at300.minInk, 0);
    const BinarizationSettings at600 = SettingsForResolution(method, 600);
    EXPECT_EQ(at600.size, kSizeFromPage);
    EXPECT_TRUE(std::isnan(at600.weight)) << at600.weight;
    EXPECT_EQ(at600.strokeProbeSize, 103);   // 102, kept odd
    EXPECT_EQ(at600.strokeProbeMinInk, 64);  // an area: the square
  }
  EXPECT_EQ(SettingsForResolution(BinarizationMethod::kSauvola, 150).strokeProbeSize, 27);  // 25.5
  EXPECT_EQ(SettingsForResolution(BinarizationMethod::kSauvola, 10).strokeProbeSize, 3);
  const BinarizationSettings normalised =
      SettingsForResolution(BinarizationMethod::kNormalisedOtsu, 300);
  EXPECT_EQ(normalised.backgroundSize, kSizeFromPage);
  EXPECT_EQ(normalised.minInk, 0);
  const BinarizationSettings degraded300 = DegradedPageSettings(300);
  const BinarizationSettings degraded600 = DegradedPageSettings(600);
  EXPECT_EQ(degraded300.method, BinarizationMethod::kNormalisedOtsu);
  EXPECT_EQ(degraded300.backgroundSize, kSizeFromPage);
  EXPECT_EQ(degraded300.strokeProbeSize, 51);
  EXPECT_EQ(degraded300.minInk, 16);
  EXPECT_EQ(degraded600.minInk, 64);
  EXPECT_EQ(degraded600.strokeProbeSize, 103);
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
  bad.size = -2;  // -1 is kSizeFromPage
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad = good;
  bad.strokeProbeSize = 0;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad = good;
  bad.method = BinarizationMethod::kNormalisedOtsu;
  bad.backgroundSize = 0;
  EXPECT_EQ(BinarizeWithMethod(source.get(), bad), nullptr);
  bad.backgroundSize = -2;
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

// The mode for degraded pages on the synthetic sample page, a regression set now that real
// pages choose its rules: 89.25 when they were chosen (92.31 before, with a 151 px
// background of block means, Otsu below level 255 and 36 px despeckling).
TEST(DegradedPageMode, KeepsTheSamplePageAbove89) {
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
  EXPECT_GE(fMeasure, 89.0);
  std::printf("degraded mode on the sample page: F-measure %.2f\n", fMeasure);
}

// The page's contrast from its levels, sorted: (median - p1) / (median - darkest), the
// levels of ranks floor((n - 1) / 2), floor((n - 1) / 100) and 0; 1 for a flat page.
double OraclePageContrast(const GrayPicture& gray) {
  std::vector<std::uint8_t> levels = gray.pixels;
  std::sort(levels.begin(), levels.end());
  const std::size_t n = levels.size();
  const int median = levels[(n - 1) / 2];
  const int p1 = levels[(n - 1) / 100];
  const int darkest = levels[0];
  return median == darkest ? 1.0 : static_cast<double>(median - p1) / (median - darkest);
}

// A histogram of 256 levels from (level, count) pairs, the other levels empty.
std::array<std::uint64_t, 256> HistogramOf(
    std::initializer_list<std::pair<int, std::uint64_t>> levels) {
  std::array<std::uint64_t, 256> counts{};
  for (const auto& [level, count] : levels) counts[static_cast<std::size_t>(level)] = count;
  return counts;
}

// The page's contrast, worked by hand.
TEST(PageContrast, HandWorkedHistograms) {
  // 201 pixels: one at 10, two at 40, 198 at 200. The darkest is 10, p1 (rank 2) 40, the
  // median (rank 100) 200: 160 / 190.
  EXPECT_DOUBLE_EQ(PageContrast(HistogramOf({{10, 1}, {40, 2}, {200, 198}}).data()), 160.0 / 190);
  // 100 pixels: one at 10, one at 40, 98 at 200. p1 is of rank floor(99 / 100) = 0, the
  // darkest itself: 1.
  EXPECT_DOUBLE_EQ(PageContrast(HistogramOf({{10, 1}, {40, 1}, {200, 98}}).data()), 1);
  // A low-contrast page: 101 pixels, a black mark at 0, faint ink at 150 (23) on paper at
  // 170 (77). The darkest is 0, p1 (rank 1) 150, the median (rank 50) 170: 20 / 170.
  EXPECT_DOUBLE_EQ(PageContrast(HistogramOf({{0, 1}, {150, 23}, {170, 77}}).data()), 20.0 / 170);
  // A flat page, and no page at all: 1.
  EXPECT_DOUBLE_EQ(PageContrast(HistogramOf({{128, 7}}).data()), 1);
  EXPECT_DOUBLE_EQ(PageContrast(HistogramOf({}).data()), 1);
}

// The auto weights: 0.3 (Sauvola), 0.5 (page range, Wolf) times the contrast; 0 for the
// normalised method.
TEST(WeightForContrast, TheDocumentedFactors) {
  EXPECT_DOUBLE_EQ(WeightForContrast(BinarizationMethod::kSauvola, 1), 0.3);
  EXPECT_DOUBLE_EQ(WeightForContrast(BinarizationMethod::kSauvola, 0.5), 0.15);
  EXPECT_DOUBLE_EQ(WeightForContrast(BinarizationMethod::kSauvolaPageRange, 1), 0.5);
  EXPECT_DOUBLE_EQ(WeightForContrast(BinarizationMethod::kSauvolaPageRange, 0.2), 0.1);
  EXPECT_DOUBLE_EQ(WeightForContrast(BinarizationMethod::kWolf, 1), 0.5);
  EXPECT_DOUBLE_EQ(WeightForContrast(BinarizationMethod::kWolf, 20.0 / 170), 10.0 / 170);
  EXPECT_EQ(WeightForContrast(BinarizationMethod::kNormalisedOtsu, 1), 0);
}

// Every method with its sizes from the page, against the oracles composed by hand: the
// first pass's stroke width w (OraclePageStrokeWidth), then the window max(4w, 15) made odd,
// or the background 4w within 21 and 301; k 0.3 (Sauvola) or 0.5 (page range, Wolf) times
// the page's contrast (OraclePageContrast).
TEST(SizeFromPage, EachMethodMatchesTheComposedOracle) {
  for (const PictureCase& c : PictureCases()) {
    const GrayPicture& gray = c.picture;
    const Picture source = MakeGrayBitmap(gray);
    const int w = OraclePageStrokeWidth(gray, 9, 3);
    const int window = std::max(4 * w, 15) | 1;
    const int backgroundSize = std::min(std::max(4 * w, 21), 301);
    const BackgroundGrid grid{std::max(1, (2 * backgroundSize + 9) / 18), 4};
    const double contrast = OraclePageContrast(gray);
    struct Expectation {
      BinarizationMethod method;
      std::vector<std::uint8_t> white;
    };
    const std::vector<Expectation> cases = {
        {BinarizationMethod::kSauvola, OracleSauvola(gray, window, 0.3 * contrast)},
        {BinarizationMethod::kSauvolaPageRange,
         OracleSauvolaRange(gray, window, 0.5 * contrast, OraclePageRange(gray, window, 99))},
        {BinarizationMethod::kWolf, OracleWolf(gray, window, 0.5 * contrast)},
        {BinarizationMethod::kNormalisedOtsu, OracleNormalisedOtsu(gray, grid.factor, grid.radius)},
    };
    for (const Expectation& e : cases) {
      BinarizationSettings settings = SettingsForResolution(e.method, 300);
      settings.strokeProbeSize = 9;
      settings.strokeProbeMinInk = 3;
      for (const int threads : {1, 3}) {
        settings.threads = threads;
        const Picture output(BinarizeWithMethod(source.get(), settings));
        ASSERT_TRUE(output);
        EXPECT_EQ(ReadBits(output.get()), e.white) << c.name << " " << static_cast<int>(e.method)
                                                   << " on " << threads << " (w " << w << ")";
      }
    }
  }
}

// Made pages: each a kind of page on which a rule once collapsed, drawn here with its truth.
struct MadePage {
  GrayPicture gray;
  std::vector<std::uint8_t> ink;  // 1 for ink, in the same order
};

// Noise a pixel, reproducible: -amplitude to +amplitude.
int Grain(int x, int y, int amplitude) {
  unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<int>(h % static_cast<unsigned>(2 * amplitude + 1)) - amplitude;
}

// Lines of glyph-like marks: each glyph an upright stroke and a flat one on top or below,
// strokes `stroke` pixels thick, glyphs `height` high, inside the margin.
MadePage DrawPage(int width, int height, int margin, int stroke, int glyphHeight, int paper,
                  int inkLevel, int grain) {
  MadePage page;
  page.gray = GrayPicture{width, height,
                          std::vector<std::uint8_t>(static_cast<std::size_t>(width) *
                                                    static_cast<std::size_t>(height))};
  page.ink.assign(page.gray.pixels.size(), 0);
  const int glyphWidth = glyphHeight * 2 / 3;
  for (int top = margin; top + glyphHeight < height - margin; top += glyphHeight * 2) {
    int n = 0;
    for (int left = margin; left + glyphWidth < width - margin; left += glyphWidth + stroke * 2) {
      ++n;
      for (int y = top; y < top + glyphHeight; ++y) {
        for (int x = left; x < left + glyphWidth; ++x) {
          const bool upright = x - left < stroke;
          const bool flat = (n % 2 == 0 ? y - top < stroke : top + glyphHeight - y <= stroke);
          if (upright || flat) {
            page.ink[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)] = 1;
          }
        }
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x);
      const int level =
          (page.ink[i] != 0 ? inkLevel : paper) + (grain > 0 ? Grain(x, y, grain) : 0);
      page.gray.pixels[i] = static_cast<std::uint8_t>(std::min(255, std::max(0, level)));
    }
  }
  return page;
}

double FMeasureOf(const MadePage& page, const BinarizationSettings& settings) {
  const Picture source = MakeGrayBitmap(page.gray);
  const Picture output(BinarizeWithMethod(source.get(), settings));
  if (!output) return -1;
  const std::vector<std::uint8_t> white = ReadBits(output.get());
  std::vector<std::uint8_t> ink;
  for (const std::uint8_t w : white) ink.push_back(w == 0 ? 1 : 0);
  const auto pitch = static_cast<std::size_t>(page.gray.width);
  return FMeasure(CountInkAgreement(ink.data(), pitch, page.ink.data(), pitch, page.gray.width,
                                    page.gray.height));
}

// A faint hand (ink 12 levels below the paper) with a few dark marks, a blot of level 10
// holding under 1/200 of the page: Otsu over all levels splits the blot from everything
// else (the old rule, over the levels below 255, kept almost nothing too). The blot is ink.
TEST(MadePages, FaintPageWithDarkMarksKeepsItsInk) {
  MadePage page = DrawPage(400, 300, 20, 3, 18, 200, 188, 2);
  for (int y = 280; y < 290; ++y) {
    for (int x = 380; x < 390; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * 400 + static_cast<std::size_t>(x);
      page.gray.pixels[i] = 10;
      page.ink[i] = 1;
    }
  }
  const double degraded = FMeasureOf(page, DegradedPageSettings(300));
  EXPECT_GE(degraded, 90.0);
  std::printf("faint page with dark marks: degraded mode %.2f\n", degraded);
}

// Low contrast inside a dark border: paper 210 with ink at 192, on a scanner's bed of level
// 15 that shows 60 pixels wide along the left and the bottom, which is not ink. A background
// wider than the bed would darken the page along it, and a threshold split between the bed
// and the rest would lose the ink (the old rule's 151 px background of block means).
TEST(MadePages, LowContrastInsideADarkBorderKeepsItsInk) {
  MadePage page = DrawPage(420, 480, 80, 3, 16, 210, 192, 2);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 420; ++x) {
      if (x < 60 || y >= 420) {
        page.gray.pixels[static_cast<std::size_t>(y) * 420 + static_cast<std::size_t>(x)] =
            static_cast<std::uint8_t>(15 + Grain(x, y, 3));
      }
    }
  }
  const double degraded = FMeasureOf(page, DegradedPageSettings(300));
  EXPECT_GE(degraded, 75.0);
  std::printf("low contrast inside a dark border: degraded mode %.2f\n", degraded);
}

// Thick strokes, 24 pixels: a background window measured from the strokes (4 x 24 = 96)
// keeps them solid, where the first pass's 51 pixels hollow them out.
TEST(MadePages, ThickStrokesStaySolid) {
  const MadePage page = DrawPage(700, 500, 30, 24, 120, 215, 70, 3);
  const double degraded = FMeasureOf(page, DegradedPageSettings(300));
  BinarizationSettings narrow = DegradedPageSettings(300);
  narrow.backgroundSize = 51;
  const double fixed51 = FMeasureOf(page, narrow);
  EXPECT_GE(degraded, 97.0);
  EXPECT_GT(degraded, fixed51);
  std::printf("thick strokes: degraded mode %.2f, 51 px background %.2f\n", degraded, fixed51);
}

// Clean ink, bilevel (0 on 255) and two-level (30 on 235): every method with its auto
// settings, and the degraded mode, gives the ink back.
TEST(MadePages, EveryMethodKeepsCleanInk) {
  for (const auto& [paper, inkLevel] :
       {std::pair<int, int>{255, 0}, std::pair<int, int>{235, 30}}) {
    const MadePage page = DrawPage(420, 300, 20, 3, 20, paper, inkLevel, 0);
    for (const BinarizationMethod method :
         {BinarizationMethod::kSauvola, BinarizationMethod::kSauvolaPageRange,
          BinarizationMethod::kWolf, BinarizationMethod::kNormalisedOtsu}) {
      const double f = FMeasureOf(page, SettingsForResolution(method, 300));
      EXPECT_GE(f, 99.0) << inkLevel << "/" << paper << " method " << static_cast<int>(method);
    }
    const double degraded = FMeasureOf(page, DegradedPageSettings(300));
    EXPECT_GE(degraded, 99.0) << inkLevel << "/" << paper;
  }
}

}  // namespace
