#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "imaging/bitmap.h"
#include "jail/png_rows.h"

namespace {

// A PNG as the library writes it, from a picture of one kind.
struct Case {
  const char* name;
  FREE_IMAGE_TYPE type;
  int bitsPerPixel;
  int saveFlags;
  bool rowsTold;  // whether its rows are told as they are filled
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr unsigned kWidth = 37;
constexpr unsigned kHeight = 29;

// A picture whose every byte tells its place.
BitmapPtr MakePicture(const Case& c, unsigned width = kWidth, unsigned height = kHeight) {
  BitmapPtr picture(FreeImage_AllocateT(c.type, static_cast<int>(width), static_cast<int>(height),
                                        c.bitsPerPixel));
  if (!picture) return picture;
  if (RGBQUAD* palette = FreeImage_GetPalette(picture.get())) {
    for (unsigned i = 0; i < FreeImage_GetColorsUsed(picture.get()); ++i) {
      const auto value = static_cast<BYTE>(i * 7 + 3);
      palette[i] =
          RGBQUAD{value, static_cast<BYTE>(value ^ 0x5a), static_cast<BYTE>(255 - value), 0};
    }
  }
  const unsigned line = FreeImage_GetLine(picture.get());
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(picture.get(), static_cast<int>(y));
    for (unsigned x = 0; x < line; ++x) row[x] = static_cast<BYTE>((x * 13 + y * 31) ^ (x * y));
  }
  return picture;
}

std::vector<BYTE> Encode(FIBITMAP* picture, int flags) {
  std::vector<BYTE> bytes;
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (memory == nullptr) return bytes;
  BYTE* data = nullptr;
  DWORD size = 0;
  if (FreeImage_SaveToMemory(FIF_PNG, picture, memory, flags) &&
      FreeImage_AcquireMemory(memory, &data, &size)) {
    bytes.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  return bytes;
}

std::string messages;

void KeepMessage(FREE_IMAGE_FORMAT, const char* message) { (messages += message) += '\n'; }

// What a load of the PNG made: the pixels, scan line by scan line, and the library's messages.
struct Loaded {
  bool loaded = false;
  std::vector<BYTE> pixels;
  std::string messages;
  BitmapPtr picture;
};

Loaded Load(std::vector<BYTE> png) {
  Loaded result;
  messages.clear();
  FreeImage_SetOutputMessage(KeepMessage);
  FIMEMORY* memory = FreeImage_OpenMemory(png.data(), static_cast<DWORD>(png.size()));
  result.picture.reset(FreeImage_LoadFromMemory(FIF_PNG, memory, 0));
  FreeImage_CloseMemory(memory);
  FreeImage_SetOutputMessage(nullptr);
  result.messages = messages;
  if (!result.picture) return result;
  result.loaded = true;
  const unsigned line = FreeImage_GetLine(result.picture.get());
  for (unsigned y = 0; y < FreeImage_GetHeight(result.picture.get()); ++y) {
    const BYTE* row = FreeImage_GetScanLine(result.picture.get(), static_cast<int>(y));
    result.pixels.insert(result.pixels.end(), row, row + line);
  }
  return result;
}

// Keeps what each call was told, and a copy of the row it said was filled, as it was then.
class Recorder : public PngRowWatcher {
 public:
  explicit Recorder(unsigned lineBytes) : lineBytes_(lineBytes) {}

  void RowsFilled(unsigned char* const* rowPointers, std::uint32_t rows,
                  std::uint32_t height) override {
    told.push_back(rows);
    heights.push_back(height);
    pointers.push_back(rowPointers[rows - 1]);
    copies.emplace_back(rowPointers[rows - 1], rowPointers[rows - 1] + lineBytes_);
  }

  std::vector<std::uint32_t> told, heights;
  std::vector<const unsigned char*> pointers;
  std::vector<std::vector<unsigned char>> copies;

 private:
  unsigned lineBytes_;
};

class PngRowsTest : public testing::TestWithParam<Case> {
 protected:
  void TearDown() override { WatchPngRows(nullptr); }
};

// Watched or not, a load gives the same pixels and messages; a PNG that is not interlaced has
// its rows told from the top, one by one, each told once it holds what the picture ends with.
TEST_P(PngRowsTest, WatchedLoadIsTheLoadAndTellsEachFilledRow) {
  const Case& c = GetParam();
  const BitmapPtr picture = MakePicture(c);
  ASSERT_TRUE(picture);
  const std::vector<BYTE> png = Encode(picture.get(), c.saveFlags);
  ASSERT_FALSE(png.empty());
  const Loaded plain = Load(png);
  ASSERT_TRUE(plain.loaded);
  const unsigned line = FreeImage_GetLine(plain.picture.get());
  Recorder recorder(line);
  WatchPngRows(&recorder);
  const Loaded watched = Load(png);
  WatchPngRows(nullptr);
  ASSERT_TRUE(watched.loaded);
  EXPECT_EQ(FreeImage_GetBPP(watched.picture.get()), FreeImage_GetBPP(plain.picture.get()));
  EXPECT_EQ(FreeImage_GetImageType(watched.picture.get()),
            FreeImage_GetImageType(plain.picture.get()));
  EXPECT_EQ(watched.pixels, plain.pixels);
  EXPECT_EQ(watched.messages, plain.messages);
  if (!c.rowsTold) {
    EXPECT_TRUE(recorder.told.empty());
    return;
  }
  ASSERT_EQ(recorder.told.size(), kHeight);
  for (std::uint32_t i = 0; i < kHeight; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorder.told[i], i + 1);
    EXPECT_EQ(recorder.heights[i], kHeight);
    // The picture's scan lines are kept bottom first: row i from the top is scan line
    // height - 1 - i.
    const BYTE* scanLine =
        FreeImage_GetScanLine(watched.picture.get(), static_cast<int>(kHeight - 1 - i));
    EXPECT_EQ(recorder.pointers[i], scanLine);
    EXPECT_EQ(recorder.copies[i], std::vector<unsigned char>(scanLine, scanLine + line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PngRowsTest,
    testing::Values(Case{"Gray8", FIT_BITMAP, 8, 0, true},
                    Case{"Gray8Interlaced", FIT_BITMAP, 8, PNG_INTERLACED, false},
                    Case{"Gray16", FIT_UINT16, 16, 0, true},
                    Case{"Gray16Interlaced", FIT_UINT16, 16, PNG_INTERLACED, false},
                    Case{"Palette4", FIT_BITMAP, 4, 0, true},
                    Case{"OneBit", FIT_BITMAP, 1, 0, true}, Case{"Rgb24", FIT_BITMAP, 24, 0, true},
                    Case{"Rgba32Interlaced", FIT_BITMAP, 32, PNG_INTERLACED, false},
                    Case{"Rgba32", FIT_BITMAP, 32, 0, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A PNG cut short fails, or loads, watched as it does unwatched, with the same messages;
// the rows told before the cut are fewer than the picture's. (Large enough for libpng to
// read its pixels in several pieces.)
TEST(PngRowsCutTest, CutPngLoadsAsUnwatched) {
  constexpr unsigned kSide = 400;
  const BitmapPtr picture = MakePicture(Case{"Gray8", FIT_BITMAP, 8, 0, true}, kSide, kSide);
  ASSERT_TRUE(picture);
  std::vector<BYTE> png = Encode(picture.get(), PNG_Z_NO_COMPRESSION);
  ASSERT_GT(png.size(), kSide * kSide);
  png.resize(png.size() / 2);
  const Loaded plain = Load(png);
  Recorder recorder(kSide);
  WatchPngRows(&recorder);
  const Loaded watched = Load(png);
  WatchPngRows(nullptr);
  EXPECT_FALSE(plain.messages.empty());
  EXPECT_EQ(watched.loaded, plain.loaded);
  EXPECT_EQ(watched.pixels, plain.pixels);
  EXPECT_EQ(watched.messages, plain.messages);
  ASSERT_FALSE(recorder.told.empty());
  EXPECT_LT(recorder.told.back(), kSide);
  EXPECT_EQ(recorder.heights.back(), kSide);
}

}  // namespace
