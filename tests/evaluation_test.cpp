// The binarization measures on tiny masks with hand-worked results, and lumivane-score as a
// process on pictures of several depths.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "evaluation/evaluation.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

// A mask written as text, one string per scan line from the top: '#' ink, '.' paper.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> ink;
};

// Lays the rows out with `pad` spare bytes at the end of every scan line, filled with ink
// so that reading past the width shows.
Mask MakeMask(const std::vector<std::string>& rows, int pad = 0) {
  Mask mask;
  mask.height = static_cast<int>(rows.size());
  mask.width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  for (const std::string& row : rows) {
    for (char c : row) mask.ink.push_back(c == '#' ? 1 : 0);
    mask.ink.insert(mask.ink.end(), static_cast<std::size_t>(pad), 1);
  }
  return mask;
}

std::size_t Pitch(const Mask& mask, int pad) { return static_cast<std::size_t>(mask.width + pad); }

// The normalized weights of the 5 by 5 block: 1 / distance off the centre, over the sum
// 4 * 1 + 4 / sqrt(2) + 4 / 2 + 8 / sqrt(5) + 4 / sqrt(8) = 13.8203...
const double kWeightSum = 4 + 4 / std::sqrt(2.0) + 2 + 8 / std::sqrt(5.0) + 4 / std::sqrt(8.0);

struct MeasureCase {
  const char* name;
  std::vector<std::string> result;
  std::vector<std::string> truth;
  double precision, recall, fMeasure, psnr, drd;
};

void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }

class Measures : public testing::TestWithParam<MeasureCase> {};

void ExpectMeasure(const char* what, double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " is " << actual;
  } else if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected) << what;
  } else {
    EXPECT_NEAR(actual, expected, 1e-9) << what;
  }
}

TEST_P(Measures, MatchTheHandWorkedFigures) {
  const MeasureCase& c = GetParam();
  for (const int pad : {0, 3}) {
    SCOPED_TRACE(pad);
    const Mask result = MakeMask(c.result, pad);
    const Mask truth = MakeMask(c.truth, pad);
    const InkAgreement agreement =
        CountInkAgreement(result.ink.data(), Pitch(result, pad), truth.ink.data(),
                          Pitch(truth, pad), truth.width, truth.height);
    ExpectMeasure("precision", Precision(agreement), c.precision);
    ExpectMeasure("recall", Recall(agreement), c.recall);
    ExpectMeasure("F-measure", FMeasure(agreement), c.fMeasure);
    ExpectMeasure("PSNR", PeakSignalToNoise(agreement), c.psnr);
    ExpectMeasure(
        "DRD",
        DistanceReciprocalDistortion(result.ink.data(), Pitch(result, pad), truth.ink.data(),
                                     Pitch(truth, pad), truth.width, truth.height),
        c.drd);
  }
}

const double kNaN = std::nan("");
const double kInf = INFINITY;

INSTANTIATE_TEST_SUITE_P(
    HandWorked, Measures,
    testing::Values(
        // TP 3, FP 1, FN 2 of 10 pixels. P = 3/4, R = 3/5, F = 2TP / (2TP + FP + FN) = 6/9,
        // PSNR = 10 log10(10 / 3). DRD, over the one (non-uniform) 8 by 8 block:
        //  (3,0) paper, truth ink: the truth's ink around it differs from the result's paper:
        //        (1,0) at distance 2 -> 1/2, (4,0) 1 -> 1, (2,1) sqrt(2) -> 1/sqrt(2);
        //        (0,0) is 3 away, outside the block.
        //  (2,1) paper, truth ink: ink at (0,0), (4,0) -> 1/sqrt(5) each, (1,0), (3,0)
        //        -> 1/sqrt(2) each.
        //  (4,1) ink, truth paper: the truth's paper around it, clipped to the picture:
        //        (3,1) -> 1, (2,0) -> 1/sqrt(5).
        //  Sum 2.5 + 3/sqrt(2) + 3/sqrt(5) = 5.962961, / 13.820350 = 0.431463 over one
        //  block; but 5 by 2 pixels hold no whole 8 by 8 block, so DRD is undefined.
        MeasureCase{"mixed",
                    {"##..#", "....#"},
                    {"##.##", "..#.."},
                    75,
                    60,
                    200.0 / 3,
                    10 * std::log10(10.0 / 3),
                    kNaN},
        // The same pixels in the top left corner of an 8 by 8 picture, paper elsewhere:
        // one whole block, mixed. (3,0) and (2,1) weigh as above, 2.5 + 3/sqrt(2) + ...
        // less the (4,1) term; (4,1) now sees all of x 2..6, y 0..3 but the centre: the
        // weights there sum to 5.5 + 4/sqrt(2) + 6/sqrt(5) + 2/sqrt(8), less the truth's ink
        // (3,0) 1/sqrt(2), (4,0) 1 and (2,1) 1/2. In all 5.5 + 6/sqrt(2) + 8/sqrt(5) +
        // 2/sqrt(8) = 14.027500, / 13.820350 = 1.014989.
        MeasureCase{
            "mixed_in_a_block",
            {"##..#...", "....#...", "........", "........", "........", "........", "........",
             "........"},
            {"##.##...", "..#.....", "........", "........", "........", "........", "........",
             "........"},
            75,
            60,
            200.0 / 3,
            10 * std::log10(64.0 / 3),
            (5.5 + 6 / std::sqrt(2.0) + 8 / std::sqrt(5.0) + 2 / std::sqrt(8.0)) / kWeightSum},
        // Identical masks: every ratio 100, no error, no distortion.
        MeasureCase{"identical", {"#.", ".#"}, {"#.", ".#"}, 100, 100, 100, kInf, 0},
        // All paper against some ink: nothing found, precision undefined, F-measure 0.
        // MSE = 2/4, PSNR = 10 log10 2. DRD: 2 by 2 pixels hold no whole block: undefined.
        MeasureCase{
            "all paper", {"..", ".."}, {"#.", ".#"}, kNaN, 0, 0, 10 * std::log10(2.0), kNaN},
        // Neither has ink: no ratio is defined; the masks agree, so PSNR is infinite and
        // DRD 0 even though the truth has no non-uniform block.
        MeasureCase{"no ink", {"...", "..."}, {"...", "..."}, kNaN, kNaN, kNaN, kInf, 0},
        // Ink on blank truth: recall undefined, F 0; DRD needs a non-uniform block, none.
        MeasureCase{"ink on a blank truth",
                    {"#..", "..."},
                    {"...", "..."},
                    0,
                    kNaN,
                    0,
                    10 * std::log10(6.0),
                    kNaN}),
    [](const testing::TestParamInfo<MeasureCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

// One wrong pixel well inside an 8 by 8 truth with a single ink pixel at (4,4): the result
// adds ink at (2,2). Every neighbour of (2,2) is paper in the truth except (4,4), at offset
// (+2,+2), which agrees with the result's ink. DRD = (sum - 1/sqrt(8)) / sum / 1 block
// = 1 - 0.35355 / 13.82035 = 0.974418...
TEST(DistanceReciprocalDistortion, WeighsTheWholeBlockAroundAPixelInside) {
  std::vector<std::string> truthRows(8, "........");
  truthRows[4][4] = '#';
  std::vector<std::string> resultRows = truthRows;
  resultRows[2][2] = '#';
  const Mask truth = MakeMask(truthRows);
  const Mask result = MakeMask(resultRows);
  EXPECT_NEAR(DistanceReciprocalDistortion(result.ink.data(), 8, truth.ink.data(), 8, 8, 8),
              1 - 1 / std::sqrt(8.0) / kWeightSum, 1e-12);
  EXPECT_NEAR(1 - 1 / std::sqrt(8.0) / kWeightSum, 0.974418, 1e-6);
}

// The same fault at the corner (0,0): only offsets 0..+2 right and down lie in the picture.
// Paper in the truth there, all differing from the result's ink:
// (1,0),(0,1) weight 1 each; (1,1) 1/sqrt(2); (2,0),(0,2) 1/2 each; (2,1),(1,2) 1/sqrt(5)
// each; (2,2) 1/sqrt(8). Sum 4.955087, / 13.820350 = 0.358536 over one block.
TEST(DistanceReciprocalDistortion, CountsOnlyNeighboursInsideThePicture) {
  std::vector<std::string> truthRows(8, "........");
  truthRows[7][7] = '#';
  std::vector<std::string> resultRows = truthRows;
  resultRows[0][0] = '#';
  const Mask truth = MakeMask(truthRows);
  const Mask result = MakeMask(resultRows);
  const double inside = 2 + 1 / std::sqrt(2.0) + 1 + 2 / std::sqrt(5.0) + 1 / std::sqrt(8.0);
  EXPECT_NEAR(DistanceReciprocalDistortion(result.ink.data(), 8, truth.ink.data(), 8, 8, 8),
              inside / kWeightSum, 1e-12);
  EXPECT_NEAR(inside / kWeightSum, 0.358536, 1e-6);
}

// 16 by 9 pixels: the whole blocks (0..7, 0..7) and (8..15, 0..7), and the strip of the
// last scan line, which is no block. The first holds one ink pixel (non-uniform), the second
// is all ink (uniform). The strip holds ink and paper, (12, 8) being ink, but does not count,
// as in the contests' tools: one block. (Counting the strip's two pieces as blocks, as this
// code once did, made it 2: the piece 8..15 of row 8 is mixed, and DRD half as large.)
TEST(NonUniformBlocks, CountsWholeMixedBlocksOnly) {
  std::vector<std::string> rows(9, "........########");
  rows[3][3] = '#';
  rows[8] = "............#...";
  for (const int pad : {0, 5}) {
    const Mask truth = MakeMask(rows, pad);
    EXPECT_EQ(CountNonUniformBlocks(truth.ink.data(), Pitch(truth, pad), 16, 9), 1u) << pad;
  }
  // 15 by 15: one whole block, mixed; the strips right and below, mixed too, do not count.
  std::vector<std::string> square(15, "#..............");
  const Mask truth = MakeMask(square);
  EXPECT_EQ(CountNonUniformBlocks(truth.ink.data(), 15, 15, 15), 1u);
  // The distortion divides by that count. False ink at (1,8), on the last scan line: its
  // block, clipped to rows 6..8 and columns 0..3, is paper in the truth, so all 11
  // neighbours differ from it: (0,8), (2,8) 1 each, (3,8) 1/2; (0,7), (2,7) 1/sqrt(2) each,
  // (1,7) 1, (3,7) 1/sqrt(5); (0,6), (2,6) 1/sqrt(5) each, (1,6) 1/2, (3,6) 1/sqrt(8).
  std::vector<std::string> resultRows = rows;
  resultRows[8][1] = '#';
  const Mask result = MakeMask(resultRows);
  const double near =
      2 + 0.5 + 2 / std::sqrt(2.0) + 1 + 3 / std::sqrt(5.0) + 0.5 + 1 / std::sqrt(8.0);
  const Mask wide = MakeMask(rows);
  EXPECT_NEAR(DistanceReciprocalDistortion(result.ink.data(), 16, wide.ink.data(), 16, 16, 9),
              near / kWeightSum, 1e-12);
}

// The tool reads pictures of any depth and palette as they look and prints the measures.
class ScoreProcess : public testing::Test {
 protected:
  ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LUMIVANE_SCORE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path());
  }

  ProcessResult RunGrid(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"sh", LUMIVANE_SOURCE_DIR "/scripts/score-settings.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessLimits limits;
    limits.environment = {{"LUMIVANE_BUILD_DIR", LUMIVANE_BUILD_DIR}};
    return RunProcess(argv, dir_.path(), limits);
  }

  // Saves a mask as a one-bit picture whose palette maps bit value `inkIndex` to black.
  void SaveOneBit(const Mask& mask, int inkIndex, FREE_IMAGE_FORMAT format,
                  const std::string& name) {
    const Picture picture(FreeImage_Allocate(mask.width, mask.height, 1));
    RGBQUAD* palette = FreeImage_GetPalette(picture.get());
    const BYTE paper = 255;
    palette[inkIndex] = RGBQUAD{0, 0, 0, 0};
    palette[1 - inkIndex] = RGBQUAD{paper, paper, paper, 0};
    for (int y = 0; y < mask.height; ++y) {
      // The library's first scan line is the bottom one.
      BYTE* row = FreeImage_GetScanLine(picture.get(), mask.height - 1 - y);
      for (int x = 0; x < mask.width; ++x) {
        const bool ink = mask.ink[static_cast<std::size_t>(y * mask.width + x)] != 0;
        if (ink == (inkIndex == 1)) row[x / 8] = static_cast<BYTE>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
    ASSERT_TRUE(FreeImage_Save(format, picture.get(), dir_.File(name).c_str(), 0)) << name;
  }

  // Saves a mask as an 8-bit gray picture: ink 40, paper 220.
  void SaveGray(const Mask& mask, const std::string& name) {
    GrayPicture gray{mask.width, mask.height, {}};
    // GrayPicture's first row is the library's first scan line, the bottom one.
    for (int y = mask.height - 1; y >= 0; --y) {
      for (int x = 0; x < mask.width; ++x) {
        gray.pixels.push_back(mask.ink[static_cast<std::size_t>(y * mask.width + x)] != 0 ? 40
                                                                                          : 220);
      }
    }
    const Picture picture = MakeGrayBitmap(gray);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), dir_.File(name).c_str(), 0)) << name;
  }

  // Saves a mask as a 16-bit picture, gray (channels 1) or colour (3 or 4, each channel the
  // same level), ink and paper at the given 16-bit levels.
  void SaveSixteenBit(const Mask& mask, int channels, unsigned ink, unsigned paper,
                      const std::string& name) {
    const FREE_IMAGE_TYPE type = channels == 1   ? FIT_UINT16
                                 : channels == 3 ? FIT_RGB16
                                                 : FIT_RGBA16;
    const Picture picture(FreeImage_AllocateT(type, mask.width, mask.height, 16 * channels));
    ASSERT_TRUE(picture) << name;
    for (int y = 0; y < mask.height; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(FreeImage_GetScanLine(picture.get(), y));
      for (int x = 0; x < mask.width; ++x) {
        // The library's first scan line is the bottom one.
        const bool isInk =
            mask.ink[static_cast<std::size_t>((mask.height - 1 - y) * mask.width + x)] != 0;
        for (int c = 0; c < channels; ++c) {
          row[x * channels + c] = static_cast<std::uint16_t>(c == 3 ? 65535 : isInk ? ink : paper);
        }
      }
    }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), dir_.File(name).c_str(), 0)) << name;
  }

  TemporaryDirectory dir_;
};

// 16-bit pictures read by their level, as they look: ink at 30000 is darker than mid-gray
// (32768) and paper at 52000 lighter, on a page whose brightest pixel is not 65535, as a
// scan's paper seldom is. Gray, RGB and RGBA: the same figures as the 8-bit truth itself.
TEST_F(ScoreProcess, ReadsSixteenBitPicturesByTheirLevel) {
  const Mask truth = MakeMask({"##..#", "....#", ".#..."});
  SaveGray(truth, "truth.png");
  const std::string perfect =
      "F-measure: 100.0000\nprecision: 100.0000\nrecall: 100.0000\nPSNR: inf\nDRD: 0.0000\n";
  for (int channels : {1, 3, 4}) {
    const std::string name = "result" + std::to_string(channels) + ".png";
    SaveSixteenBit(truth, channels, 30000, 52000, name);
    const ProcessResult run = Run({name, "truth.png"});
    EXPECT_EQ(run.out, perfect) << name;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.status, 0) << name;
  }
}

// The "mixed" case above, with the result in a one-bit TIFF whose bit 1 is black and the
// truth in an 8-bit PNG, then in a one-bit PNG whose bit 0 is black: the same figures. The truth's
// ink is not symmetric top to bottom, so reading the scan lines upside down would change them.
TEST_F(ScoreProcess, PrintsTheMeasuresOfPicturesOfAnyDepth) {
  const Mask result = MakeMask({"##..#", "....#"});
  const Mask truth = MakeMask({"##.##", "..#.."});
  SaveOneBit(result, 1, FIF_TIFF, "result.tif");
  SaveGray(truth, "truth.png");
  SaveOneBit(truth, 0, FIF_PNG, "truth-1bit.png");
  const std::string expected =
      "F-measure: 66.6667\nprecision: 75.0000\nrecall: 60.0000\nPSNR: 5.2288\nDRD: n/a\n";
  for (const char* truthName : {"truth.png", "truth-1bit.png"}) {
    const ProcessResult run = Run({"result.tif", truthName});
    EXPECT_EQ(run.out, expected) << truthName;
    EXPECT_EQ(run.err, "") << truthName;
    EXPECT_EQ(run.status, 0) << truthName;
  }
}

// Ink is darker than mid-gray: 127 is ink, 128 is paper, in the result and in the truth alike.
// A result row 0 127 128 255 against a truth row 127 0 255 128: both have their ink in the
// first two pixels, so every measure is perfect. Were 128 ink, the result would have a false
// pixel and the truth a missed one: F-measure 66.6667.
TEST_F(ScoreProcess, CountsOnlyLevelsBelowMidGrayAsInk) {
  const GrayPicture result{4, 1, {0, 127, 128, 255}};
  const GrayPicture truth{4, 1, {127, 0, 255, 128}};
  for (const auto& [picture, name] :
       {std::pair<const GrayPicture*, const char*>{&result, "levels.png"},
        std::pair<const GrayPicture*, const char*>{&truth, "levels-truth.png"}}) {
    const Picture saved = MakeGrayBitmap(*picture);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, saved.get(), dir_.File(name).c_str(), 0)) << name;
  }
  const ProcessResult run = Run({"levels.png", "levels-truth.png"});
  EXPECT_EQ(run.out,
            "F-measure: 100.0000\nprecision: 100.0000\nrecall: 100.0000\nPSNR: inf\nDRD: 0.0000\n");
  EXPECT_EQ(run.status, 0);
}

// The 8 by 8 blocks are tiled from the top scan line. A truth of 8 by 9 pixels, ink on the
// top eight rows and paper on the last: tiled from the top, both blocks are uniform and DRD
// is undefined; tiled from the bottom, as the library stores the rows, one block would be
// mixed; with whole blocks only, the top one alone counts. One false ink pixel at the bottom
// left: TP 64, FP 1, F = 128/129, P = 64/65, PSNR = 10 log10(72). The truth is 64/72 ink,
// most likely inverted: a warning.
TEST_F(ScoreProcess, TilesTheBlocksFromTheTop) {
  std::vector<std::string> truthRows(8, "########");
  truthRows.push_back("........");
  std::vector<std::string> resultRows = truthRows;
  resultRows[8][0] = '#';
  SaveOneBit(MakeMask(resultRows), 0, FIF_TIFF, "result.tif");
  SaveGray(MakeMask(truthRows), "truth.png");
  const ProcessResult run = Run({"result.tif", "truth.png"});
  EXPECT_EQ(run.out,
            "F-measure: 99.2248\nprecision: 98.4615\nrecall: 100.0000\nPSNR: 18.5733\nDRD: n/a\n");
  EXPECT_EQ(run.err,
            "lumivane-score: warning: 88.9% of truth.png is ink (dark); a ground truth is black "
            "ink on white paper\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(ScoreProcess, FailsClearlyOnPicturesThatCannotBeCompared) {
  SaveGray(MakeMask({"#.", ".#"}), "small.png");
  SaveGray(MakeMask({"#..", ".#."}), "wide.png");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"small.png", "wide.png"},
       "lumivane-score: small.png is 2 by 2 pixels but wide.png is 3 by 2\n",
       1},
      {{"small.png", "missing.png"},
       "lumivane-score: cannot open missing.png: No such file or directory\n",
       1},
      {{"small.png"}, "Usage : lumivane-score <result> <ground_truth>\n", 2},
  };
  for (const Case& c : cases) {
    const ProcessResult run = Run(c.args);
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

TEST_F(ScoreProcess, TellsItsVersionAndHelp) {
  const ProcessResult version = Run({"--version"});
  EXPECT_EQ(version.out, "lumivane-score " LUMIVANE_VERSION "\n");
  EXPECT_EQ(version.status, 0);
  const ProcessResult help = Run({"--help"});
  EXPECT_EQ(help.out.rfind("Usage : lumivane-score <result> <ground_truth>\n", 0), 0u);
  EXPECT_NE(help.out.find("-V, --version"), std::string::npos) << help.out;
  EXPECT_EQ(help.status, 0);
  const ProcessResult gridVersion = RunGrid({"--version"});
  EXPECT_EQ(gridVersion.out, "lumivane-score-settings " LUMIVANE_VERSION "\n");
  EXPECT_EQ(gridVersion.status, 0);
}

// The grid script's usage shows what it needs where it runs: in the source tree PAGE and
// TRUTH may be left out (the sample page), installed they may not.
TEST_F(ScoreProcess, GridScriptsUsageShowsWhatItNeeds) {
  const std::string options = "usage: lumivane-score-settings [-s \"SIZES\"] [-k \"WEIGHTS\"] ";
  const ProcessResult source = RunGrid({"--help"});
  EXPECT_EQ(source.out.rfind(options + "[PAGE TRUTH]\n", 0), 0u) << source.out;
  EXPECT_NE(source.out.find("the sample page"), std::string::npos) << source.out;
  // Installed: alone in a bin directory, with the version written in.
  const TemporaryDirectory bin;
  std::filesystem::copy_file(LUMIVANE_BUILD_DIR "/lumivane-score-settings",
                             bin.File("lumivane-score-settings"));
  const ProcessResult help =
      RunProcess({"sh", bin.File("lumivane-score-settings"), "--help"}, dir_.path());
  EXPECT_EQ(help.out.rfind(options + "PAGE TRUTH\n", 0), 0u) << help.out;
  EXPECT_EQ(help.out.find("the sample page"), std::string::npos) << help.out;
  EXPECT_EQ(help.status, 0);
  const ProcessResult none = RunProcess({"sh", bin.File("lumivane-score-settings")}, dir_.path());
  EXPECT_EQ(none.err, options + "PAGE TRUTH\n");
  EXPECT_EQ(none.status, 2);
}

// The grid script prints a row for every setting and the best one, and fails, not
// half-succeeds, when a result cannot be scored.
TEST_F(ScoreProcess, GridScriptScoresEverySettingOrFails) {
  const Mask page = MakeMask({"........", ".##..##.", ".##..##.", "........", "........",
                              ".######.", "........", "........"});
  SaveGray(page, "page.png");
  SaveOneBit(page, 0, FIF_PNG, "truth.png");
  SaveGray(MakeMask({"#.", ".#"}), "small.png");

  const ProcessResult run = RunGrid({"-s", "3 7", "-k", "0.2", "page.png", "truth.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0].rfind("| size | weight | F-measure |", 0), 0u);
  EXPECT_EQ(lines[2].rfind("| 3 | 0.2 | ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("| 7 | 0.2 | ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5].rfind("best F-measure: ", 0), 0u) << lines[5];

  const ProcessResult mismatched = RunGrid({"-s", "3", "-k", "0.2", "page.png", "small.png"});
  EXPECT_EQ(mismatched.status, 1);
  EXPECT_NE(mismatched.err.find("score-settings: cannot score the result of 3 0.2"),
            std::string::npos)
      << mismatched.err;
}

}  // namespace
