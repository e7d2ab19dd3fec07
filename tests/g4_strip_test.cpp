// The Group 4 strip encoded in pieces on threads against the one libtiff writes when it
// encodes every row in turn, as FreeImage saves a one-bit picture: byte for byte.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/bitmap.h"
#include "output/g4_strip.h"
#include "output/tiff_result.h"
#include "support/process.h"

namespace {

// How a test picture's rows are filled.
enum class Fill { kWhite, kBlack, kNoise, kSparse, kBars };

struct Case {
  const char* name;
  unsigned width;
  unsigned height;
  Fill fill;
};

// A one-bit picture, palette entry 0 black and 1 white, as the binarizer makes it.
BitmapPtr MakePage(const Case& shape) {
  BitmapPtr page(
      FreeImage_Allocate(static_cast<int>(shape.width), static_cast<int>(shape.height), 1));
  RGBQUAD* palette = FreeImage_GetPalette(page.get());
  palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
  std::mt19937 random(shape.width * 7919u + shape.height);
  const unsigned bytes = (shape.width + 7) / 8;
  for (unsigned y = 0; y < shape.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(page.get(), static_cast<int>(y));
    for (unsigned x = 0; x < bytes; ++x) {
      switch (shape.fill) {
        case Fill::kWhite:
          row[x] = 0xFF;
          break;
        case Fill::kBlack:
          row[x] = 0x00;
          break;
        case Fill::kNoise:
          row[x] = static_cast<BYTE>(random());
          break;
        case Fill::kSparse:
          // Mostly white, with a dark speck now and then: long runs and their makeup codes.
          row[x] = random() % 97 == 0 ? static_cast<BYTE>(random()) : 0xFF;
          break;
        case Fill::kBars:
          // Edges that move by a few pixels from row to row: every vertical mode.
          row[x] = static_cast<BYTE>(((x + y / 3) % 5 < 2) ? 0x0F : 0xF0 >> (y % 4));
          break;
      }
    }
  }
  return page;
}

const std::uint8_t* TopDownRow(const void* page, std::uint32_t y) {
  auto* picture = static_cast<FIBITMAP*>(const_cast<void*>(page));
  return FreeImage_GetScanLine(picture, static_cast<int>(FreeImage_GetHeight(picture) - 1 - y));
}

// The strip of the one-strip TIFF that FreeImage saves for page.
std::vector<std::uint8_t> SavedStrip(FIBITMAP* page, const std::string& path) {
  std::vector<std::uint8_t> strip;
  if (!FreeImage_Save(FIF_TIFF, page, path.c_str(), 0)) return strip;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return strip;
  if (TIFFNumberOfStrips(tiff) == 1) {
    strip.resize(TIFFGetStrileByteCount(tiff, 0));
    if (TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) {
      strip.clear();
    }
  }
  TIFFClose(tiff);
  return strip;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(file);
  }
  return bytes;
}

class G4StripTest : public testing::TestWithParam<Case> {};

// Every piece count gives the strip that encoding every row in turn gives, whatever rows the
// cuts fall between.
TEST_P(G4StripTest, PiecesJoinIntoTheStripOfOneEncoding) {
  const BitmapPtr page = MakePage(GetParam());
  const TemporaryDirectory dir;
  const std::vector<std::uint8_t> expected = SavedStrip(page.get(), dir.File("saved.tif"));
  ASSERT_FALSE(expected.empty());
  const G4Picture picture{GetParam().width, GetParam().height, TopDownRow, page.get()};
  for (int pieces : {1, 2, 3, 7, 16}) {
    std::vector<std::uint8_t> strip;
    ASSERT_TRUE(EncodeG4Strip(picture, pieces, &strip)) << pieces;
    EXPECT_EQ(strip, expected) << pieces << " pieces";
  }
}

// Pieces aligned to bands of scan lines, told as they are decided, bottom row first, in
// either order and with bands of a single row, join into the same strip, no row read
// before its band is told; a band not told, or another picture's size, gives none.
TEST_P(G4StripTest, BandsToldJoinIntoTheStripOfOneEncoding) {
  const BitmapPtr page = MakePage(GetParam());
  const TemporaryDirectory dir;
  const std::vector<std::uint8_t> expected = SavedStrip(page.get(), dir.File("saved.tif"));
  ASSERT_FALSE(expected.empty());
  const auto height = static_cast<int>(GetParam().height);
  const auto width = static_cast<int>(GetParam().width);
  for (int bands : {1, 2, 3, 7, 16, height}) {
    bands = std::min(bands, height);
    const auto firstRow = [&](int band) {
      return static_cast<int>(std::int64_t{height} * band / bands);
    };
    for (const bool upward : {true, false}) {
      for (const int skipped : {-1, bands / 2}) {
        // The rows of a band are there only once it is told: before, they hold other bits.
        const std::size_t pitch = FreeImage_GetPitch(page.get());
        std::vector<std::uint8_t> rows(pitch * GetParam().height, 0x5a);
        G4StripOfBands told;
        ASSERT_TRUE(told.Begin(width, height, bands, rows.data(), pitch));
        for (int step = 0; step < bands; ++step) {
          const int band = upward ? step : bands - 1 - step;
          if (band == skipped) continue;
          const auto from = static_cast<std::size_t>(firstRow(band)) * pitch;
          const auto to = static_cast<std::size_t>(firstRow(band + 1)) * pitch;
          std::copy(FreeImage_GetBits(page.get()) + from, FreeImage_GetBits(page.get()) + to,
                    rows.begin() + static_cast<std::ptrdiff_t>(from));
          told.Decided(band, firstRow(band), firstRow(band + 1));
        }
        std::vector<std::uint8_t> strip;
        const bool joined = told.Join(GetParam().width, GetParam().height, &strip);
        if (skipped >= 0) {
          EXPECT_FALSE(joined) << bands << " bands, band " << skipped << " not told";
          continue;
        }
        ASSERT_TRUE(joined) << bands << " bands";
        EXPECT_EQ(strip, expected) << bands << " bands, " << (upward ? "upward" : "downward");
      }
    }
  }
  G4StripOfBands told;
  told.Begin(width, height, 1, FreeImage_GetBits(page.get()), FreeImage_GetPitch(page.get()));
  told.Decided(0, 0, height);
  std::vector<std::uint8_t> strip;
  EXPECT_FALSE(told.Join(GetParam().width + 1, GetParam().height, &strip));
}

INSTANTIATE_TEST_SUITE_P(Pictures, G4StripTest,
                         testing::Values(Case{"OnePixel", 1, 1, Fill::kBlack},
                                         Case{"OneRowOfNoise", 37, 1, Fill::kNoise},
                                         Case{"White", 200, 300, Fill::kWhite},
                                         Case{"Black", 203, 257, Fill::kBlack},
                                         Case{"NoiseOddWidth", 131, 1000, Fill::kNoise},
                                         Case{"NoiseByteWidth", 64, 129, Fill::kNoise},
                                         Case{"SparseWide", 6000, 200, Fill::kSparse},
                                         Case{"BarsJustTwoPieces", 45, 128, Fill::kBars},
                                         Case{"BarsJustUnderTwoPieces", 45, 127, Fill::kBars},
                                         Case{"BarsTall", 99, 2000, Fill::kBars}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The saved result of one page, its strip encoded in pieces, is the file FreeImage saves.
TEST(G4StripSave, OnePageIsTheLibrarysFileByteForByte) {
  const BitmapPtr page = MakePage(Case{"", 1500, 2100, Fill::kBars});
  FreeImage_SetDotsPerMeterX(page.get(), 11811);
  FreeImage_SetDotsPerMeterY(page.get(), 7874);
  const TemporaryDirectory dir;
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, page.get(), dir.File("library.tif").c_str(), 0));
  const std::string ours = dir.File("ours.tif");
  ASSERT_TRUE(SaveOutputImage(page.get(), ours.c_str()));
  EXPECT_EQ(FileBytes(dir.File("ours.tif")), FileBytes(dir.File("library.tif")));
}

}  // namespace
