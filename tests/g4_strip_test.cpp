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

constexpr G4Encoder kEncoders[] = {G4Encoder::kLibtiff, G4Encoder::kOurs};

const char* Name(G4Encoder encoder) {
  return encoder == G4Encoder::kOurs ? "our encoder" : "libtiff's encoder";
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
  for (const G4Encoder encoder : kEncoders) {
    for (int pieces : {1, 2, 3, 7, 16}) {
      std::vector<std::uint8_t> strip;
      ASSERT_TRUE(EncodeG4Strip(picture, pieces, &strip, encoder)) << pieces;
      EXPECT_EQ(strip, expected) << pieces << " pieces, " << Name(encoder);
    }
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
  for (const G4Encoder encoder : kEncoders) {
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
          G4StripOfBands told(encoder);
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
          EXPECT_EQ(strip, expected)
              << bands << " bands, " << (upward ? "upward" : "downward") << ", " << Name(encoder);
        }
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

// A one-bit picture as G4Picture reads it, rows top-down of (width + 7) / 8 bytes each, a 1
// bit the colour that a row does not start with (black to the codec); the bits past the
// width are noise, which neither encoder may read.
struct Bits {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;

  Bits(std::uint32_t columns, std::uint32_t rows, std::mt19937* random)
      : width(columns), height(rows), bytes(std::size_t{Pitch()} * rows) {
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>((*random)());
    for (std::uint32_t y = 0; y < rows; ++y) Fill(y, 0, width, false);
  }
  std::uint32_t Pitch() const { return (width + 7) / 8; }
  std::uint8_t* Row(std::uint32_t y) { return bytes.data() + std::size_t{y} * Pitch(); }
  void Set(std::uint32_t y, std::uint32_t x, bool ink) {
    std::uint8_t& byte = Row(y)[x / 8];
    const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
    byte = static_cast<std::uint8_t>(ink ? byte | bit : byte & ~bit);
  }
  bool At(std::uint32_t y, std::uint32_t x) { return ((Row(y)[x / 8] >> (7 - x % 8)) & 1) != 0; }
  void Fill(std::uint32_t y, std::uint32_t from, std::uint32_t to, bool ink) {
    for (std::uint32_t x = from; x < to; ++x) Set(y, x, ink);
  }
  G4Picture Picture() const {
    return {width, height,
            [](const void* bits, std::uint32_t y) {
              const auto& picture = *static_cast<const Bits*>(bits);
              return picture.bytes.data() + std::size_t{y} * picture.Pitch();
            },
            this};
  }
};

// The strip libtiff's own encoder writes for picture, every row in turn, coded as the
// result's strip is: the bits as they lie, 0 the codec's white.
std::vector<std::uint8_t> LibtiffStrip(Bits* picture, const std::string& path) {
  std::vector<std::uint8_t> strip;
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return strip;
  bool written = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture->width) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture->height) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, picture->height) == 1 &&
                 TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
  for (std::uint32_t y = 0; written && y < picture->height; ++y) {
    written = TIFFWriteScanline(tiff, picture->Row(y), y, 0) == 1;
  }
  TIFFClose(tiff);
  if (!written) return strip;
  tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return strip;
  strip.resize(TIFFGetStrileByteCount(tiff, 0));
  if (TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) {
    strip.clear();
  }
  TIFFClose(tiff);
  return strip;
}

// The strip of our encoder for picture, in one piece and in several, against libtiff's.
void ExpectLibtiffsStrip(Bits* picture, const std::string& what) {
  const TemporaryDirectory dir;
  const std::vector<std::uint8_t> expected = LibtiffStrip(picture, dir.File("libtiff.tif"));
  ASSERT_FALSE(expected.empty()) << what;
  for (int pieces : {1, 3}) {
    std::vector<std::uint8_t> strip;
    ASSERT_TRUE(EncodeG4Strip(picture->Picture(), pieces, &strip, G4Encoder::kOurs)) << what;
    ASSERT_EQ(strip, expected) << what << ", " << pieces << " pieces";
  }
}

// How a differential picture is drawn.
enum class Draw {
  kNoise,  // each pixel ink with the given chance
  kSteps,  // rows of one colour between rows that change colour once at a random column
  kDrift,  // edges moved by -3 to 3 columns from row to row, short runs vanishing and appearing
};

struct Differential {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  Draw draw;
  double ink;  // the chance of an ink pixel (noise), of a run vanishing or appearing (drift)
};

void DrawPicture(const Differential& shape, std::mt19937* random, Bits* picture) {
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<std::uint32_t> column(0, shape.width);
  std::uniform_int_distribution<int> move(-3, 3);
  std::vector<std::uint32_t> edges;  // of the drifting row: where its colour changes
  for (std::uint32_t y = 0; y < shape.height; ++y) {
    switch (shape.draw) {
      case Draw::kNoise:
        for (std::uint32_t x = 0; x < shape.width; ++x)
          picture->Set(y, x, chance(*random) < shape.ink);
        break;
      case Draw::kSteps: {
        const bool ink = y % 4 < 2;
        if (y % 2 == 0) {
          picture->Fill(y, 0, shape.width, ink);
        } else {
          const std::uint32_t at = column(*random);
          picture->Fill(y, 0, at, ink);
          picture->Fill(y, at, shape.width, !ink);
        }
        break;
      }
      case Draw::kDrift: {
        std::vector<std::uint32_t> moved;
        for (const std::uint32_t edge : edges) {
          const std::int64_t to = std::int64_t{edge} + move(*random);
          if (to >= 0 && to <= shape.width) moved.push_back(static_cast<std::uint32_t>(to));
        }
        if (chance(*random) < shape.ink && moved.size() >= 2) {
          const auto gone = static_cast<std::ptrdiff_t>((*random)() % (moved.size() - 1));
          moved.erase(moved.begin() + gone, moved.begin() + gone + 2);
        }
        if (chance(*random) < shape.ink || moved.empty()) {
          const std::uint32_t at = column(*random);
          moved.push_back(at);
          moved.push_back(
              std::min(shape.width, at + 1 + static_cast<std::uint32_t>((*random)() % 3)));
        }
        std::sort(moved.begin(), moved.end());
        edges = moved;
        bool ink = false;
        std::size_t next = 0;
        for (std::uint32_t x = 0; x < shape.width; ++x) {
          while (next < edges.size() && edges[next] == x) {
            ink = !ink;
            ++next;
          }
          picture->Set(y, x, ink);
        }
        break;
      }
    }
  }
}

class G4DifferentialTest : public testing::TestWithParam<Differential> {};

// Our encoder's strip is libtiff's, byte for byte, on pictures that reach every code.
TEST_P(G4DifferentialTest, StripIsLibtiffs) {
  const Differential& shape = GetParam();
  std::mt19937 random(shape.width * 31u + shape.height);
  Bits picture(shape.width, shape.height, &random);
  DrawPicture(shape, &random, &picture);
  ExpectLibtiffsStrip(&picture, shape.name);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, G4DifferentialTest,
    testing::Values(Differential{"AllWhite", 2625, 40, Draw::kNoise, 0},
                    Differential{"AllBlack", 2625, 40, Draw::kNoise, 1},
                    Differential{"NoiseSparse", 1000, 300, Draw::kNoise, 0.01},
                    Differential{"NoiseLight", 999, 300, Draw::kNoise, 0.1},
                    Differential{"NoiseHalf", 1001, 300, Draw::kNoise, 0.5},
                    Differential{"NoiseDark", 1024, 300, Draw::kNoise, 0.9},
                    Differential{"NoiseNearlyBlack", 777, 300, Draw::kNoise, 0.99},
                    Differential{"OneRowOfNoise", 5000, 1, Draw::kNoise, 0.3},
                    Differential{"OneRowBlack", 10000, 1, Draw::kNoise, 1},
                    Differential{"Word63", 63, 200, Draw::kNoise, 0.4},
                    Differential{"Word64", 64, 200, Draw::kNoise, 0.4},
                    Differential{"Word65", 65, 200, Draw::kNoise, 0.4},
                    Differential{"Word127", 127, 200, Draw::kNoise, 0.6},
                    Differential{"Word128", 128, 200, Draw::kNoise, 0.6},
                    Differential{"Word129", 129, 200, Draw::kNoise, 0.6},
                    Differential{"Steps2560", 2560, 300, Draw::kSteps, 0},
                    Differential{"Steps2561", 2561, 300, Draw::kSteps, 0},
                    Differential{"Steps2623", 2623, 300, Draw::kSteps, 0},
                    Differential{"Steps2624", 2624, 300, Draw::kSteps, 0},
                    Differential{"Steps2625", 2625, 300, Draw::kSteps, 0},
                    Differential{"Steps5200", 5200, 300, Draw::kSteps, 0},
                    Differential{"Steps12345", 12345, 300, Draw::kSteps, 0},
                    Differential{"DriftNarrow", 70, 2000, Draw::kDrift, 0.3},
                    Differential{"DriftWide", 3000, 2000, Draw::kDrift, 0.5}),
    [](const testing::TestParamInfo<Differential>& info) { return std::string(info.param.name); });

// Every width from 1 to 70 columns, on noise of several densities.
TEST(G4Differential, EveryNarrowWidth) {
  std::mt19937 random(70);
  for (std::uint32_t width = 1; width <= 70; ++width) {
    for (const double ink : {0.05, 0.5, 0.95}) {
      Bits picture(width, 40, &random);
      DrawPicture(Differential{"", width, 40, Draw::kNoise, ink}, &random, &picture);
      ExpectLibtiffsStrip(&picture,
                          "width " + std::to_string(width) + ", ink " + std::to_string(ink));
    }
  }
}

// Runs of every length from 0 to 3000 of either colour, each coded in horizontal mode: a
// run of white from the row's start under a black row, a run of black from the row's start
// under a white row, the rest of the row the other colour.
TEST(G4Differential, RunsOfEveryLength) {
  constexpr std::uint32_t kWidth = 3001;
  std::mt19937 random(3000);
  Bits picture(kWidth, 4 * kWidth, &random);
  for (std::uint32_t length = 0; length < kWidth; ++length) {
    const std::uint32_t y = 4 * length;
    picture.Fill(y, 0, kWidth, true);
    picture.Fill(y + 1, length, kWidth, true);
    picture.Fill(y + 3, 0, length, true);
  }
  ExpectLibtiffsStrip(&picture, "runs");
}

}  // namespace
