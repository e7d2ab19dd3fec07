// The real decoder asked to tell a picture's rows as it fills them: the picture that comes is
// the one that comes unasked, and its rows are told, all of them, only where they are filled
// in order into 8-bit scan lines (a PNG that is not interlaced, of 8 bits a pixel).
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "support/pictures.h"
#include "support/process.h"

namespace {

struct Case {
  const char* name;
  FREE_IMAGE_FORMAT format;
  int bitsPerPixel;  // of the picture saved: 8 is gray
  int saveFlags;
  bool told;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr unsigned kWidth = 45;
constexpr unsigned kHeight = 70;

class ToldRowsTest : public testing::TestWithParam<Case> {
 protected:
  ProcessResult Follow(bool plain) {
    std::vector<std::string> args = {LUMIVANE_FOLLOW_ROWS, "1", "10", "in"};
    if (plain) args.insert(args.begin() + 1, "--plain");
    return RunProcess(args, dir_.path());
  }

  TemporaryDirectory dir_;
};

TEST_P(ToldRowsTest, PictureIsTheSameAndItsRowsToldWhereFilledInOrder) {
  const Case& c = GetParam();
  const Picture gray = MakeGrayBitmap(RandomPicture(kWidth, kHeight, 11));
  Picture saved(c.bitsPerPixel == 8    ? FreeImage_Clone(gray.get())
                : c.bitsPerPixel == 24 ? FreeImage_ConvertTo24Bits(gray.get())
                                       : FreeImage_ConvertToUINT16(gray.get()));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(FreeImage_Save(c.format, saved.get(), dir_.File("in").c_str(), c.saveFlags));
  const ProcessResult plain = Follow(true);
  const ProcessResult told = Follow(false);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(told.status, 0) << told.err;
  EXPECT_EQ(told.err, plain.err);
  unsigned width = 0, height = 0, bits = 0, rows = 0;
  std::string hash, plainHash;
  std::istringstream(told.out) >> width >> height >> bits >> rows >> hash;
  unsigned plainRows = 1;
  std::istringstream(plain.out) >> width >> height >> bits >> plainRows >> plainHash;
  EXPECT_EQ(plainRows, 0u);
  EXPECT_EQ(hash, plainHash);
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(rows, c.told ? kHeight : 0u);
}

// A PNG cut inside its pixels fails alike, asked or not, once rows were told.
TEST_F(ToldRowsTest, CutPngFailsAsUnasked) {
  const Picture gray = MakeGrayBitmap(RandomPicture(400, 300, 11));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, gray.get(), dir_.File("in").c_str(), PNG_Z_NO_COMPRESSION));
  std::string bytes = ReadFile(dir_.File("in"));
  ASSERT_GT(bytes.size(), 400u * 300u);
  bytes.resize(bytes.size() / 2);
  std::ofstream(dir_.File("in"), std::ios::binary | std::ios::trunc) << bytes;
  const ProcessResult plain = Follow(true);
  const ProcessResult told = Follow(false);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err, "");
  EXPECT_EQ(told.status, plain.status);
  EXPECT_EQ(told.err, plain.err);
  EXPECT_EQ(told.out, plain.out);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ToldRowsTest,
    testing::Values(Case{"GrayPng", FIF_PNG, 8, 0, true},
                    Case{"GrayPngInterlaced", FIF_PNG, 8, PNG_INTERLACED, false},
                    Case{"Gray16Png", FIF_PNG, 16, 0, false}, Case{"RgbPng", FIF_PNG, 24, 0, false},
                    Case{"GrayTiff", FIF_TIFF, 8, TIFF_NONE, false},
                    Case{"GrayBmp", FIF_BMP, 8, 0, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
