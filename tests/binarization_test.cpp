#include <gtest/gtest.h>

#include <cstring>

#include "binarization/binarization.h"
#include "support/oracle.h"
#include "support/pictures.h"

namespace {

TEST(BinarizeSauvola, MatchesOracleThroughTheLibrarysScanLines) {
  // 29 wide: neither the source's nor the output's pitch equals the width.
  const GrayPicture gray = RandomPicture(29, 17, 5);
  const Picture source = MakeGrayBitmap(gray);
  const Picture output(BinarizeSauvola(source.get(), 7, 0.3));
  ASSERT_TRUE(output);
  EXPECT_EQ(FreeImage_GetWidth(output.get()), 29u);
  EXPECT_EQ(FreeImage_GetHeight(output.get()), 17u);
  EXPECT_EQ(FreeImage_GetBPP(output.get()), 1u);
  EXPECT_EQ(ReadBits(output.get()), OracleSauvola(gray, 7, 0.3));
}

// An even size means the next odd window: 2 the window of 3, whose worked case is the dark
// centre of a 3 by 3 picture (size 1 would leave every pixel white), and 30 the window of 31.
TEST(BinarizeSauvola, EvenSizeMeansTheNextOddWindow) {
  GrayPicture centre = UniformPicture(3, 3, 240);
  centre.pixels[4] = 40;
  const Picture small(BinarizeSauvola(MakeGrayBitmap(centre).get(), 2, 0.2));
  ASSERT_TRUE(small);
  EXPECT_EQ(ReadBits(small.get()), std::vector<std::uint8_t>({1, 1, 1, 1, 0, 1, 1, 1, 1}));

  const GrayPicture gray = RandomPicture(70, 64, 4);
  const Picture output(BinarizeSauvola(MakeGrayBitmap(gray).get(), 30, 0.3));
  ASSERT_TRUE(output);
  EXPECT_EQ(ReadBits(output.get()), OracleSauvola(gray, 31, 0.3));
  ASSERT_NE(OracleSauvola(gray, 29, 0.3), OracleSauvola(gray, 31, 0.3));
}

TEST(BinarizeSauvola, PaletteIsBlackThenWhiteWithReservedBytesAsAllocated) {
  const Picture source = MakeGrayBitmap(UniformPicture(4, 4, 9));
  const Picture output(BinarizeSauvola(source.get(), 3, 0.2));
  ASSERT_TRUE(output);
  const Picture fresh(FreeImage_Allocate(4, 4, 1));
  const RGBQUAD* palette = FreeImage_GetPalette(output.get());
  const RGBQUAD* freshPalette = FreeImage_GetPalette(fresh.get());
  ASSERT_EQ(FreeImage_GetColorsUsed(output.get()), 2u);
  EXPECT_EQ(palette[0].rgbRed | palette[0].rgbGreen | palette[0].rgbBlue, 0);
  EXPECT_EQ(palette[1].rgbRed & palette[1].rgbGreen & palette[1].rgbBlue, 255);
  EXPECT_EQ(palette[0].rgbReserved, freshPalette[0].rgbReserved);
  EXPECT_EQ(palette[1].rgbReserved, freshPalette[1].rgbReserved);
}

TEST(BinarizeSauvola, CopiesResolutionIncludingZero) {
  for (unsigned dpm : {0u, 2835u, 23622u}) {
    Picture source = MakeGrayBitmap(RandomPicture(5, 3, 2), dpm);
    FreeImage_SetDotsPerMeterY(source.get(), dpm + 7);
    const Picture output(BinarizeSauvola(source.get(), 3, 0.2));
    ASSERT_TRUE(output);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(output.get()), dpm);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(output.get()), dpm + 7);
  }
}

TEST(BinarizeSauvola, BitsPastTheLastColumnStayAsAllocated) {
  // Mostly white, 11 columns: the last byte's low five bits are
  // not pixels and must keep what the library's allocation left there.
  GrayPicture gray = UniformPicture(11, 6, 250);
  gray.pixels[3 * 11 + 10] = 0;
  const Picture source = MakeGrayBitmap(gray);
  const Picture output(BinarizeSauvola(source.get(), 5, 0.2));
  ASSERT_TRUE(output);
  const Picture fresh(FreeImage_Allocate(11, 6, 1));
  for (int y = 0; y < 6; ++y) {
    const BYTE last = FreeImage_GetScanLine(output.get(), y)[1];
    EXPECT_EQ(last & 0x1f, FreeImage_GetScanLine(fresh.get(), y)[1] & 0x1f) << y;
  }
  EXPECT_EQ(ReadBits(output.get()), OracleSauvola(gray, 5, 0.2));
}

TEST(BinarizeSauvola, ReturnsNullWithoutPixelsOrWithNegativeSize) {
  const Picture source = MakeGrayBitmap(RandomPicture(4, 4, 1));
  EXPECT_EQ(BinarizeSauvola(source.get(), -1, 0.2), nullptr);
  EXPECT_EQ(BinarizeSauvola(source.get(), -2147483647 - 1, 0.2), nullptr);
  EXPECT_EQ(BinarizeSauvola(nullptr, 3, 0.2), nullptr);
  // A picture loaded without its pixels has a size but nothing to read.
  FIMEMORY* memory = FreeImage_OpenMemory();
  ASSERT_TRUE(FreeImage_SaveToMemory(FIF_PNG, source.get(), memory, 0));
  FreeImage_SeekMemory(memory, 0, SEEK_SET);
  const Picture headerOnly(FreeImage_LoadFromMemory(FIF_PNG, memory, FIF_LOAD_NOPIXELS));
  FreeImage_CloseMemory(memory);
  ASSERT_TRUE(headerOnly);
  ASSERT_FALSE(FreeImage_HasPixels(headerOnly.get()));
  EXPECT_EQ(BinarizeSauvola(headerOnly.get(), 3, 0.2), nullptr);
  // The library makes no picture without width or height (FreeImage_Allocate(0, 5, 8) is
  // null): the kernel's own tests cover empty pictures.
}

// Only one byte per pixel is read as gray: other layouts would be read past their rows.
TEST(BinarizeSauvola, ReturnsNullForAnythingButEightBitStandardBitmaps) {
  const Picture gray = MakeGrayBitmap(RandomPicture(37, 23, 8));
  struct Case {
    const char* name;
    Picture picture;
  };
  Case cases[] = {{"one bit", Picture(FreeImage_Threshold(gray.get(), 128))},
                  {"four bits", Picture(FreeImage_ConvertTo4Bits(gray.get()))},
                  {"24-bit colour", Picture(FreeImage_ConvertTo24Bits(gray.get()))},
                  {"16-bit gray", Picture(FreeImage_ConvertToUINT16(gray.get()))},
                  {"float gray", Picture(FreeImage_ConvertToFloat(gray.get()))}};
  for (const Case& c : cases) {
    ASSERT_TRUE(c.picture) << c.name;
    EXPECT_EQ(BinarizeSauvola(c.picture.get(), 3, 0.2), nullptr) << c.name;
  }
}

}  // namespace
