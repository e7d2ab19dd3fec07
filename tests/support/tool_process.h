// The tool as a process, run in a directory of its own: what it prints where, its exit
// status, and what it leaves on disk. The fixture of the tests of its messages, its pages,
// its save, its limits and its confinement.
#ifndef LUMIVANE_TESTS_SUPPORT_TOOL_PROCESS_H
#define LUMIVANE_TESTS_SUPPORT_TOOL_PROCESS_H

#include <gtest/gtest.h>

#include <FreeImage.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"

class LumivaneProcess : public testing::Test {
 protected:
  static inline const std::string kUsage =
      "Usage : lumivane <input_file> <size (int)> <weight (double)>\n";
  static inline const std::string kPrevious =
      "the previous result, which a failed run must not touch";

  static testing::AssertionResult EndsWith(const std::string& text, const std::string& end) {
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\"" << text << "\" does not end with \"" << end << "\"";
  }

  // What the fixed form says on standard error of a picture that it refuses and --gray would
  // read (colour, 1, 4 or 16 bits): the command that reads it. Empty for any other.
  static std::string GrayHint(const std::string& name, FIBITMAP* picture, const char* size,
                              const char* weight) {
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(picture);
    const unsigned bits = FreeImage_GetBPP(picture);
    if (type == FIT_BITMAP ? bits == 8
                           : type != FIT_UINT16 && type != FIT_RGB16 && type != FIT_RGBA16) {
      return "";
    }
    return "lumivane: " + name + ": --gray reads a picture of " + std::to_string(bits) +
           (bits == 1 ? " bit" : " bits") + " per pixel as gray levels: lumivane --gray " + name +
           " " + size + " " + weight + "\n";
  }

  // What the fixed form warns on standard error of an 8-bit picture whose palette is not the
  // gray ramp, which it thresholds on its index values: the command with --gray. Empty for
  // any other.
  static std::string PaletteWarning(const std::string& name, FIBITMAP* picture, const char* size,
                                    const char* weight) {
    if (FreeImage_GetImageType(picture) != FIT_BITMAP || FreeImage_GetBPP(picture) != 8) return "";
    const FREE_IMAGE_COLOR_TYPE colours = FreeImage_GetColorType(picture);
    if (colours == FIC_MINISBLACK) return "";
    return "lumivane: warning: " + name +
           (colours == FIC_MINISWHITE
                ? ": the 8-bit palette runs from white to black, so its index values, thresholded "
                  "as gray levels, invert the page: --gray reads the palette's gray levels"
                : ": the 8-bit palette is not the gray ramp, and its index values are thresholded "
                  "as gray levels: --gray reads the palette's colours as gray levels") +
           ": lumivane --gray " + name + " " + size + " " + weight + "\n";
  }

  ProcessResult Run(const std::vector<std::string>& args,
                    const ProcessLimits& limits = ProcessLimits{}) {
    std::vector<std::string> argv = {LUMIVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path(), limits);
  }

  // Saves a picture into the working directory.
  void Save(FIBITMAP* picture, FREE_IMAGE_FORMAT format, const std::string& name) {
    ASSERT_TRUE(FreeImage_Save(format, picture, dir_.File(name).c_str(), 0)) << name;
  }

  void SaveGray(const GrayPicture& gray, FREE_IMAGE_FORMAT format, const std::string& name) {
    const Picture picture = MakeGrayBitmap(gray);
    Save(picture.get(), format, name);
  }

  void WritePrevious() { std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << kPrevious; }

  // The result is a one-bit black and white TIFF with the expected decisions.
  void ExpectResult(const std::vector<std::uint8_t>& white, unsigned dotsPerMetre = 11811) {
    ASSERT_EQ(FreeImage_GetFileType(dir_.File("filtered.tif").c_str(), 0), FIF_TIFF);
    const Picture result(FreeImage_Load(FIF_TIFF, dir_.File("filtered.tif").c_str(), 0));
    ASSERT_TRUE(result);
    EXPECT_EQ(FreeImage_GetBPP(result.get()), 1u);
    const RGBQUAD* palette = FreeImage_GetPalette(result.get());
    EXPECT_EQ(palette[0].rgbRed + palette[0].rgbGreen + palette[0].rgbBlue, 0);
    EXPECT_EQ(palette[1].rgbRed + palette[1].rgbGreen + palette[1].rgbBlue, 3 * 255);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), dotsPerMetre);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), dotsPerMetre);
    EXPECT_EQ(ReadBits(result.get()), white);
  }

  // A run that failed with status 1 and left the previous result and the directory alone.
  void ExpectFailedRun(const ProcessResult& result, const std::string& out, const std::string& err,
                       const std::vector<std::string>& left) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
    ExpectNothingWritten(left);
  }

  void ExpectNothingWritten(const std::vector<std::string>& inputs) {
    std::vector<std::string> expected = inputs;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_.List(), expected);
  }

  TemporaryDirectory dir_;
  const GrayPicture page_ = RandomPicture(45, 30, 7);
};

// A TIFF found by fuzzing that makes FreeImage's decoder abort on an assertion, its strip and
// the values of two fields moved inside the file: as found, they lie past its end, and the
// page is refused as cut short before the library decodes it.
inline std::string AbortingTiff() {
  std::string file =
      ReadFile(std::string(LUMIVANE_SOURCE_DIR) + "/fuzz/crashes/tiff-assert-assignpixel.tif");
  // Little-endian, as this machine is.
  constexpr std::size_t kDirectory = 0x66;
  std::uint16_t fields = 0;
  if (file.size() >= kDirectory + 2) std::memcpy(&fields, &file[kDirectory], 2);
  for (std::size_t at = kDirectory + 2; at + 12 <= file.size() && fields > 0; at += 12, --fields) {
    std::uint16_t tag = 0;
    std::memcpy(&tag, &file[at], 2);
    // StripOffsets, XResolution, and a byte field of 256 values: at offset 8 instead.
    if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_XRESOLUTION || tag == 829) {
      file.replace(at + 8, 4, std::string("\x08\0\0\0", 4));
    }
  }
  return file;
}

#endif
