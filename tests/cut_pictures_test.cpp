// Pictures cut short, of the formats whose decoders in FreeImage give what is left of the
// picture instead of failing: the JPEG decoder fills the rest with gray after a warning,
// those of PNM, uncompressed TARGA and colour BMP pictures leave it black without a word. The tool
// fails them as a damaged picture, and leaves the earlier result as it was; the whole
// files, and the formats read ahead in blocks, still give their result.

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/pictures.h"
#include "support/process.h"

namespace {

// Strokes and a gradient, so that every row of a JPEG holds data of its own.
GrayPicture Page() {
  GrayPicture page;
  page.width = 61;
  page.height = 45;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      const bool ink = (x / 4) % 3 == 0 && y > 5 && y < 40;
      page.pixels.push_back(static_cast<std::uint8_t>(ink ? 30 : 150 + (x + y) % 100));
    }
  }
  return page;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Format {
  FREE_IMAGE_FORMAT format;
  int flags;
  const char* name;     // the input's name
  bool colour = false;  // saved in 24 bits, and read with --gray
};

const Format kFormats[] = {
    {FIF_JPEG, JPEG_QUALITYSUPERB, "page.jpg"},
    {FIF_JPEG, JPEG_PROGRESSIVE, "progressive.jpg"},
    {FIF_PGMRAW, 0, "page.pgm"},
    {FIF_TARGA, 0, "page.tga"},
    {FIF_BMP, 0, "colour.bmp", true},
    // Its decoder fails every cut itself.
    {FIF_PNG, 0, "page.png"},
};

const std::string kEarlier = "an earlier result";

}  // namespace

TEST(CutPictures, CutShortFailsWholeSucceeds) {
  const TemporaryDirectory dir;
  const Picture gray = MakeGrayBitmap(Page());
  const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
  ASSERT_TRUE(colour);
  for (const Format& format : kFormats) {
    FIBITMAP* picture = format.colour ? colour.get() : gray.get();
    ASSERT_TRUE(FreeImage_Save(format.format, picture, dir.File(format.name).c_str(), format.flags))
        << format.name;
    const std::string option = format.colour ? "--gray " : "";
    const std::string whole = ReadFile(dir.File(format.name));
    // The format as the tool's messages name it, the library's name for what it detects.
    const std::string label =
        FreeImage_GetFormatFromFIF(FreeImage_GetFileType(dir.File(format.name).c_str(), 0));
    ASSERT_GT(whole.size(), 150u) << format.name;
    // The header whole, and the picture's data cut: near its start, half-way, and just
    // short of the end of its pixels (a JPEG's last 2 bytes are its end marker).
    const std::size_t ends[] = {whole.size() * 2 / 5, whole.size() / 2, whole.size() - 40};
    for (const std::size_t end : ends) {
      const std::string cut = std::string("cut.") + (std::strrchr(format.name, '.') + 1);
      SCOPED_TRACE(std::string(format.name) + " cut to " + std::to_string(end) + " of " +
                   std::to_string(whole.size()) + " bytes");
      WriteBytes(dir.File(cut), whole.substr(0, end));
      const std::string message = "lumivane: " + cut + " exists but could not be decoded as " +
                                  label +
                                  ", the format of its content: the file ends inside the "
                                  "picture's data\n";
      // From the file, and from a pipe, which holds the same bytes.
      const std::vector<std::string> direct =
          format.colour ? std::vector<std::string>{LUMIVANE_BINARY, "--gray", cut, "7", "0.3"}
                        : std::vector<std::string>{LUMIVANE_BINARY, cut, "7", "0.3"};
      const std::vector<std::vector<std::string>> commands = {
          direct,
          {"/bin/sh", "-c",
           std::string("exec '") + LUMIVANE_BINARY + "' " + option + "/dev/stdin 7 0.3 < '" + cut +
               "'"},
      };
      for (const auto& command : commands) {
        WriteBytes(dir.File("filtered.tif"), kEarlier);
        const ProcessResult result = RunProcess(command, dir.path());
        EXPECT_EQ(result.status, 1) << command.back() << "\n" << result.out << result.err;
        if (command[0] == LUMIVANE_BINARY && format.format != FIF_PNG) {
          EXPECT_EQ(result.err, message);
        }
        EXPECT_NE(result.out.find(" not found.\n"), std::string::npos) << result.out;
        EXPECT_EQ(ReadFile(dir.File("filtered.tif")), kEarlier);
      }
    }
    WriteBytes(dir.File("filtered.tif"), kEarlier);
    const ProcessResult result = RunProcess(
        {"/bin/sh", "-c",
         std::string("exec '") + LUMIVANE_BINARY + "' " + option + format.name + " 7 0.3"},
        dir.path());
    EXPECT_EQ(result.status, 0) << format.name << "\n" << result.out << result.err;
    EXPECT_EQ(result.err, "") << format.name;
    EXPECT_NE(ReadFile(dir.File("filtered.tif")), kEarlier) << format.name;
  }
}

// The formats whose decoders read ahead in blocks, where a last short read is no cut: their
// whole files, of every size around the blocks' edges, are read as ever.
TEST(CutPictures, WholeFilesOfEverySizeSucceed) {
  const TemporaryDirectory dir;
  const Format whole[] = {
      {FIF_JPEG, JPEG_QUALITYSUPERB, "page.jpg"},
      {FIF_TARGA, TARGA_SAVE_RLE, "page.tga"},
      {FIF_PGMRAW, 0, "page.pgm"},
  };
  for (const int width : {1, 7, 64, 130}) {
    GrayPicture page = Page();
    page.width = width;
    page.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(page.height));
    const Picture picture = MakeGrayBitmap(page);
    for (const Format& format : whole) {
      SCOPED_TRACE(std::string(format.name) + " of width " + std::to_string(width));
      ASSERT_TRUE(FreeImage_Save(format.format, picture.get(), dir.File(format.name).c_str(),
                                 format.flags));
      const ProcessResult result =
          RunProcess({LUMIVANE_BINARY, format.name, "7", "0.3"}, dir.path());
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_EQ(result.err, "");
    }
  }
}
