// The tool as a process: what it prints where, its exit status, and what it leaves on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

const std::string kUsage = "Usage : lumivane <input_file> <size (int)> <weight (double)>\n";
const std::string kPrevious = "the previous result, which a failed run must not touch";

testing::AssertionResult EndsWith(const std::string& text, const std::string& end) {
  if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "\"" << text << "\" does not end with \"" << end << "\"";
}

// What the fixed form says on standard error of a picture that it refuses and --gray would
// read (colour, 1, 4 or 16 bits): the command that reads it. Empty for any other.
std::string GrayHint(const std::string& name, FIBITMAP* picture, const char* size,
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

class LumivaneProcess : public testing::Test {
 protected:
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

TEST_F(LumivaneProcess, WrongArgumentCountPrintsUsageAndLeavesTheOutputAlone) {
  WritePrevious();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.png", "31"}, {"a.png", "31", "0.2", "x"}}) {
    const ProcessResult result = Run(args);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
}

// The help starts with the usage line and goes on with what a user needs: where the result
// goes, typical values, the other options and the exit statuses.
TEST_F(LumivaneProcess, HelpAndVersion) {
  for (const char* flag : {"--help", "-h"}) {
    const ProcessResult result = Run({flag});
    EXPECT_EQ(result.out.substr(0, kUsage.size()), kUsage);
    for (const char* needed :
         {"./filtered.tif", "61 0.5", "0.2", "--version", "Exit status: 0", "; 1 ", "; 2 "}) {
      EXPECT_NE(result.out.find(needed), std::string::npos) << flag << ": " << needed;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  // -V as the scoring tools have it, alone or among options.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--gray", "-V"}}) {
    const ProcessResult version = Run(args);
    EXPECT_EQ(version.out, "lumivane " LUMIVANE_VERSION "\n") << args.back();
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
  }
  ExpectNothingWritten({});
}

// Output that cannot be written is a failure, not a silent success.
TEST_F(LumivaneProcess, UnwritableStandardOutputFails) {
  const ProcessResult result = RunProcess(
      {"/bin/sh", "-c", std::string("exec '") + LUMIVANE_BINARY + "' --help > /dev/full"},
      dir_.path());
  EXPECT_EQ(result.err, "lumivane: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(LumivaneProcess, BinarizesQuietlyToATiff) {
  SaveGray(page_, FIF_PNG, "page.png");
  const ProcessResult result = Run({"page.png", "7", "0.2"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  ExpectResult(OracleSauvola(page_, 7, 0.2));
  // Nothing but the result is left behind.
  ExpectNothingWritten({"filtered.tif", "page.png"});
}

// The result keeps the input's resolution as the library reads it; where the input records
// none, that is 300 dpi for a TIFF, 72 for a PNG, and 0 for a BMP that says 0.
TEST_F(LumivaneProcess, ResolutionWhereTheInputRecordsNone) {
  const GrayPicture gray = RandomPicture(16, 8, 5);
  const Picture undated = MakeGrayBitmap(gray, 0);
  Save(undated.get(), FIF_PNG, "page.png");
  Save(undated.get(), FIF_BMP, "page.bmp");
  // An 8-bit TIFF without any resolution tag, written with libtiff itself.
  TIFF* tiff = TIFFOpen(dir_.File("page.tif").c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, gray.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, gray.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, gray.height);
  // The library's first scan line is the picture's bottom one; a TIFF's is its top one.
  for (int y = 0; y < gray.height; ++y) {
    std::vector<std::uint8_t> row(gray.pixels.begin() + (gray.height - 1 - y) * gray.width,
                                  gray.pixels.begin() + (gray.height - y) * gray.width);
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1);
  }
  TIFFClose(tiff);
  struct Case {
    const char* input;
    unsigned dotsPerMetre;
  };
  for (const Case& c : {Case{"page.tif", 11811}, Case{"page.png", 2835}, Case{"page.bmp", 0}}) {
    SCOPED_TRACE(c.input);
    const ProcessResult result = Run({c.input, "7", "0.2"});
    EXPECT_EQ(result.status, 0) << result.err;
    ExpectResult(OracleSauvola(gray, 7, 0.2), c.dotsPerMetre);
  }
}

// The conversions stay as they are; what they guess draws one warning line on standard
// error for each argument, and standard output and the exit status do not change.
TEST_F(LumivaneProcess, ArgumentsAreConvertedByTheirContract) {
  SaveGray(page_, FIF_PNG, "page.png");
  struct Case {
    const char* size;
    const char* weight;
    int readSize;
    double readWeight;
    const char* err;
  };
  // An even size is the next odd window: 16 must decide as 17 does, not as 15.
  ASSERT_NE(OracleSauvola(page_, 15, 0.2), OracleSauvola(page_, 17, 0.2));
  const Case cases[] = {
      {"16", "0.2", 17, 0.2, ""},
      {"15px", "5d-1", 15, 0.5,
       "lumivane: warning: the size \"15px\" is not a whole number: it is read as 15\n"},
      {"abc", "0.2", 0, 0.2,
       "lumivane: warning: the size \"abc\" is not a whole number: it is read as 0, a window of "
       "one pixel, which leaves the whole page white\n"},
      {"4294967303", "0,5", 7, 0.0,
       "lumivane: warning: the size \"4294967303\" does not fit in 32 bits: it is read as 7\n"
       "lumivane: warning: the weight \"0,5\" is not wholly a number: it is read as 0 (the "
       "decimal point is a full stop)\n"},
      // Swapped: the size's text gives it away, and the command that works is told.
      {"0.2", "7", 0, 7.0,
       "lumivane: warning: the size \"0.2\" is not a whole number: it is read as 0, a window of "
       "one pixel, which leaves the whole page white\n"
       "lumivane: warning: the size and the weight seem swapped: did you mean `lumivane page.png "
       "7 0.2`?\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Run({"page.png", c.size, c.weight});
    EXPECT_EQ(result.out, "") << c.size;
    EXPECT_EQ(result.err, c.err) << c.size;
    EXPECT_EQ(result.status, 0) << c.size;
    ExpectResult(OracleSauvola(page_, c.readSize, c.readWeight));
  }
}

// The arguments are checked before the input is touched: a missing file, or a header that
// claims a huge picture, must not be reported or decoded ahead of the usage error.
TEST_F(LumivaneProcess, NegativeSizeIsAUsageError) {
  SaveGray(page_, FIF_PNG, "page.png");
  std::ofstream(dir_.File("huge.pgm"), std::ios::binary) << "P5\n30000 30000\n255\n";
  for (const char* input : {"page.png", "missing.png", "huge.pgm"}) {
    for (const char* size : {"-1", "2147483648"}) {
      SCOPED_TRACE(std::string(input) + " " + size);
      const ProcessResult result = Run({input, size, "0.2"});
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("window size must not be negative"), std::string::npos);
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
      EXPECT_EQ(result.status, 2);
    }
  }
  ExpectNothingWritten({"huge.pgm", "page.png"});
}

TEST_F(LumivaneProcess, MissingFileWithAPictureNameGetsTheLibrarysReportAndNotFound) {
  const ProcessResult result = Run({"missing.png", "31", "0.2"});
  EXPECT_EQ(result.out,
            "\n*** PNG Format\nFreeImage_Load: failed to open file missing.png ***\n"
            "File \"missing.png\" not found.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({});
}

// A file that is there but may not be read is "not found" to the load failure message; the
// cause is told on standard error. Root reads anything, so as root the tool runs as nobody.
TEST_F(LumivaneProcess, FileThatCannotBeOpenedSaysWhy) {
  SaveGray(page_, FIF_PNG, "locked.png");
  ASSERT_EQ(chmod(dir_.File("locked.png").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // nobody may not reach a build in a clone closed to others: a copy that it may reach.
  ReachableByOthers reachable;
  std::vector<std::string> argv = {LUMIVANE_BINARY, "locked.png", "31", "0.2"};
  ProcessLimits limits;
  if (geteuid() == 0) {
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    argv[0] = reachable.Path(LUMIVANE_BINARY);
    limits.environment = reachable.Environment();
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const ProcessResult result = RunProcess(argv, dir_.path(), limits);
  EXPECT_EQ(result.out,
            "\n*** PNG Format\nFreeImage_Load: failed to open file locked.png ***\n"
            "File \"locked.png\" not found.\n");
  EXPECT_EQ(result.err, "lumivane: cannot open locked.png: Permission denied\n");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({"locked.png"});
}

TEST_F(LumivaneProcess, UndeterminableFormatIsNamedOnStandardError) {
  std::ofstream(dir_.File("notes.txt")) << "not a picture\n";
  struct Case {
    const char* input;
    const char* err;
  };
  // A PDF is told so, with how to make pictures of its pages.
  std::ofstream(dir_.File("report.pdf")) << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
  std::ofstream(dir_.File("my report")) << "%PDF-1.7\n";
  const Case cases[] = {
      {"missing.xyz", "lumivane: cannot open missing.xyz: No such file or directory\n"},
      {"notes.txt", "lumivane: notes.txt: not a picture format that can be read\n"},
      {"report.pdf",
       "lumivane: report.pdf: a PDF document, not a picture format that can be read: extract its "
       "pages as pictures first, for example with pdftoppm -gray -r 300 report.pdf page "
       "(poppler-utils), which writes page-1.pgm and on\n"},
      {"my report",
       "lumivane: my report: a PDF document, not a picture format that can be read: extract its "
       "pages as pictures first, for example with pdftoppm -gray -r 300 'my report' page "
       "(poppler-utils), which writes page-1.pgm and on\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Run({c.input, "31", "0.2"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
  }
  ExpectNothingWritten({"my report", "notes.txt", "report.pdf"});
}

// A file that is there but cannot be decoded gets the load failure's "not found" on standard
// output and, on standard error, one line saying that it exists, the format it was decoded
// as, how that was chosen, and what the library said.
TEST_F(LumivaneProcess, DamagedPicturesFailToLoad) {
  SaveGray(page_, FIF_PNG, "page.png");
  SaveGray(page_, FIF_TIFF, "page.tif");
  // Recognisable by their signatures, but cut off right after them.
  std::ofstream(dir_.File("cut.png"), std::ios::binary)
      << ReadFile(dir_.File("page.png")).substr(0, 40);
  std::ofstream(dir_.File("cut.tif"), std::ios::binary)
      << ReadFile(dir_.File("page.tif")).substr(0, 12);
  // No picture at all, but named as one.
  std::ofstream(dir_.File("notes.png")) << "not a picture\n";
  struct Case {
    const char* input;
    const char* err;
  };
  const Case cases[] = {
      {"cut.png",
       "lumivane: cut.png exists but could not be decoded as PNG, the format of its content: "
       "Read error: invalid or corrupted PNG file\n"},
      // libtiff's own chatter is silenced; FreeImage's report is the cause.
      {"cut.tif",
       "lumivane: cut.tif exists but could not be decoded as TIFF, the format of its content: "
       "Error while opening TIFF: data is invalid\n"},
      {"notes.png",
       "lumivane: notes.png exists but could not be decoded as PNG, the format its name gives "
       "(its content is of no format the library recognises)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Run({c.input, "31", "0.2"});
    EXPECT_EQ(result.status, 1) << c.input;
    EXPECT_EQ(result.err, c.err) << c.input;
    EXPECT_TRUE(EndsWith(result.out, std::string("File \"") + c.input + "\" not found.\n"));
  }
  EXPECT_NE(Run({"cut.tif", "31", "0.2"}).out.find("\n*** TIFF Format\nError while opening TIFF"),
            std::string::npos);
  // Where both streams go to one file, as in a batch's log, the lines keep their order.
  const ProcessResult apart = Run({"cut.png", "31", "0.2"});
  const ProcessResult merged = RunProcess(
      {"/bin/sh", "-c", std::string("exec '") + LUMIVANE_BINARY + "' cut.png 31 0.2 2>&1"},
      dir_.path());
  EXPECT_EQ(merged.out, apart.out + apart.err);
  ExpectNothingWritten({"cut.png", "cut.tif", "notes.png", "page.png", "page.tif"});
}

// A header that claims more pixels than any memory holds is refused before the library
// allocates them.
TEST_F(LumivaneProcess, ClaimBeyondAllMemoryIsRefusedUpFront) {
  // A BMP header of 2000000000 by 2000000000 pixels of 8 bits, a gray palette, no pixels.
  auto little = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::string bmp = "BM";
  little(bmp, 14 + 40 + 1024, 4);
  little(bmp, 0, 4);
  little(bmp, 14 + 40 + 1024, 4);
  for (std::uint32_t field : {40u, 2000000000u, 2000000000u}) little(bmp, field, 4);
  little(bmp, 1, 2);
  little(bmp, 8, 2);
  for (std::uint32_t field : {0u, 0u, 2835u, 2835u, 0u, 0u}) little(bmp, field, 4);
  for (int i = 0; i < 256; ++i) little(bmp, static_cast<std::uint32_t>(i * 0x010101), 4);
  std::ofstream(dir_.File("claim.bmp"), std::ios::binary) << bmp;
  const ProcessResult result = Run({"claim.bmp", "31", "0.2"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lumivane: claim.bmp: a picture of 2000000000 by 2000000000 pixels would need "
            "3814697265625 MB, more memory than there is\n");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({"claim.bmp"});
}

TEST_F(LumivaneProcess, TiffInputIsAsQuietAsPng) {
  SaveGray(page_, FIF_TIFF, "page.tif");
  const ProcessResult result = Run({"page.tif", "9", "0.3"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  ExpectResult(OracleSauvola(page_, 9, 0.3));
}

TEST_F(LumivaneProcess, ContentDecidesTheFormatNotTheName) {
  SaveGray(page_, FIF_PNG, "scan.dat");
  const ProcessResult result = Run({"scan.dat", "7", "0.2"});
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(result.status, 0);
  ExpectResult(OracleSauvola(page_, 7, 0.2));
}

TEST_F(LumivaneProcess, ColourPaletteIsThresholdedOnItsIndices) {
  Picture picture = MakeGrayBitmap(page_);
  RGBQUAD* palette = FreeImage_GetPalette(picture.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = static_cast<BYTE>(255 - i);
    palette[i].rgbGreen = static_cast<BYTE>(i / 2);
    palette[i].rgbBlue = 17;
  }
  Save(picture.get(), FIF_PNG, "palette.png");
  const ProcessResult result = Run({"palette.png", "7", "0.2"});
  EXPECT_EQ(result.status, 0);
  ExpectResult(OracleSauvola(page_, 7, 0.2));
}

// Every format FreeImage reads, decoded by the tool in its confined decoder: a picture that
// loads here as 8 bits gives the result of the pixels loaded here, any other is refused by
// kind, and none is cut short. The formats FreeImage can write are written by it; of those
// it only reads, small pictures are made by hand.
TEST_F(LumivaneProcess, EveryReadableFormatLoadsConfined) {
  const Picture gray = MakeGrayBitmap(page_);
  const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
  std::vector<std::string> names;
  for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(f);
    if (!FreeImage_FIFSupportsWriting(format) || !FreeImage_FIFSupportsReading(format)) continue;
    // Debian's JPEG XR encoder copies between overlapping buffers (AddressSanitizer stops
    // it): the fixture cannot be made safely in this process.
    if (format == FIF_JXR) continue;
    FIBITMAP* picture = FreeImage_FIFSupportsExportBPP(format, 8) ? gray.get() : colour.get();
    if (!FreeImage_FIFSupportsExportBPP(format, static_cast<int>(FreeImage_GetBPP(picture))))
      continue;
    const std::string name = std::string("picture.") + FreeImage_GetFormatFromFIF(format);
    if (FreeImage_Save(format, picture, dir_.File(name).c_str(), 0)) names.push_back(name);
  }
  auto big = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto little = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::ofstream(dir_.File("picture.xbm"))
      << "#define p_width 8\n#define p_height 2\nstatic char p_bits[] = {\n0x0f, 0xf0 };\n";
  std::string sun;  // 4 by 2, 8 bits, no colour map
  for (std::uint32_t field : {0x59a66a95u, 4u, 2u, 8u, 8u, 1u, 0u, 0u}) big(sun, field, 4);
  sun += std::string("\x10\x50\x90\xd0\x20\x60\xa0\xe0", 8);
  std::string pcx = "\x0a\x05\x01\x08";  // 4 by 2, 8 bits, one plane, a palette at the end
  for (std::uint32_t field : {0u, 0u, 3u, 1u, 72u, 72u}) little(pcx, field, 2);
  pcx += std::string(48, '\0') + '\0' + '\x01';
  little(pcx, 4, 2);
  little(pcx, 1, 2);
  pcx += std::string(128 - pcx.size(), '\0') + std::string("\x10\x50\x90\xa0\x20\x60\xa0\xb0", 8) +
         '\x0c';
  for (int i = 0; i < 256; ++i) pcx += std::string(3, static_cast<char>(i));
  std::string sgi;  // 4 by 2, one 8-bit channel, stored verbatim
  big(sgi, 474, 2);
  sgi += std::string("\0\x01", 2);
  for (std::uint32_t field : {2u, 4u, 2u, 1u}) big(sgi, field, 2);
  big(sgi, 0, 4);
  big(sgi, 255, 4);
  sgi += std::string(512 - sgi.size(), '\0') + std::string("\x10\x50\x90\xa0\x20\x60\xa0\xb0", 8);
  std::string koala = std::string("\x00\x60", 2);  // a Commodore 64 picture at its usual address
  for (int i = 0; i < 10001; ++i) koala += static_cast<char>(i * 7);
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"picture.ras", sun},
                                                        {"picture.pcx", pcx},
                                                        {"picture.sgi", sgi},
                                                        {"picture.koa", koala}}) {
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
  }
  const std::vector<std::string> made = {"picture.xbm", "picture.ras", "picture.pcx", "picture.sgi",
                                         "picture.koa"};
  names.insert(names.end(), made.begin(), made.end());

  int tried = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(dir_.File(name).c_str(), 0);
    const Picture loaded(FreeImage_Load(format, dir_.File(name).c_str(), 0));
    // What the library writes it does not always read back (its PSD of 8 bits).
    if (!loaded) {
      EXPECT_EQ(std::count(made.begin(), made.end(), name), 0)
          << "the picture made here does not load";
      continue;
    }
    ++tried;
    const bool eightBit =
        FreeImage_GetImageType(loaded.get()) == FIT_BITMAP && FreeImage_GetBPP(loaded.get()) == 8;
    const ProcessResult result = Run({name, "7", "0.2"});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, GrayHint(name, loaded.get(), "7", "0.2"));
    EXPECT_EQ(result.status, eightBit ? 0 : 1) << result.out;
    if (eightBit) {
      GrayPicture pixels;
      pixels.width = static_cast<int>(FreeImage_GetWidth(loaded.get()));
      pixels.height = static_cast<int>(FreeImage_GetHeight(loaded.get()));
      for (int y = 0; y < pixels.height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(loaded.get(), y);
        pixels.pixels.insert(pixels.pixels.end(), row, row + pixels.width);
      }
      ExpectResult(OracleSauvola(pixels, 7, 0.2), FreeImage_GetDotsPerMeterX(loaded.get()));
    } else {
      EXPECT_EQ(result.out, "Unsupported color mode.\n");
    }
    std::remove(dir_.File("filtered.tif").c_str());
  }
  EXPECT_GE(tried, 20);
}

TEST_F(LumivaneProcess, OtherKindsOfPictureAreUnsupported) {
  const Picture gray = MakeGrayBitmap(page_);
  const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
  const Picture rgba(FreeImage_ConvertTo32Bits(gray.get()));
  const Picture deep(FreeImage_ConvertToUINT16(gray.get()));
  const Picture bilevel(FreeImage_Threshold(gray.get(), 128));
  Save(colour.get(), FIF_PNG, "colour.png");
  Save(rgba.get(), FIF_PNG, "rgba.png");
  Save(deep.get(), FIF_PNG, "deep.png");
  Save(bilevel.get(), FIF_PNG, "bilevel.png");
  WritePrevious();
  // Standard output and the status as ever; standard error names the command that reads
  // each as gray levels.
  const struct {
    const char* input;
    int bits;
  } cases[] = {{"colour.png", 24}, {"rgba.png", 24}, {"deep.png", 16}, {"bilevel.png", 1}};
  for (const auto& c : cases) {
    const ProcessResult result = Run({c.input, "31", "0.2"});
    EXPECT_EQ(result.out, "Unsupported color mode.\n") << c.input;
    EXPECT_EQ(result.err, std::string("lumivane: ") + c.input + ": --gray reads a picture of " +
                              std::to_string(c.bits) + (c.bits == 1 ? " bit" : " bits") +
                              " per pixel as gray levels: lumivane --gray " + c.input + " 31 0.2\n")
        << c.input;
    EXPECT_EQ(result.status, 1) << c.input;
  }
  // The command quotes what the shell would not read back as it is.
  const Picture colourAgain(FreeImage_ConvertTo24Bits(gray.get()));
  Save(colourAgain.get(), FIF_PNG, "-dark scan.png");
  const ProcessResult quoted = Run({"-dark scan.png", "61", "0.5"});
  EXPECT_EQ(quoted.out, "Unsupported color mode.\n");
  EXPECT_EQ(quoted.err,
            "lumivane: -dark scan.png: --gray reads a picture of 24 bits per pixel as gray levels: "
            "lumivane --gray './-dark scan.png' 61 0.5\n");
  EXPECT_EQ(quoted.status, 1);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
}

TEST_F(LumivaneProcess, InputMayBeTheOutputItself) {
  SaveGray(page_, FIF_TIFF, "filtered.tif");
  const ProcessResult result = Run({"filtered.tif", "5", "0.2"});
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(result.status, 0);
  ExpectResult(OracleSauvola(page_, 5, 0.2));
  ExpectNothingWritten({"filtered.tif"});
}

TEST_F(LumivaneProcess, FailedSaveKeepsThePreviousResultAndLeavesNoTemporaryFile) {
  SaveGray(RandomPicture(400, 300, 3), FIF_PNG, "page.png");
  WritePrevious();
  ProcessLimits limits;
  limits.fileSize = 1000;  // the result of noise takes far more
  limits.ignoreFileSizeSignal = true;
  ExpectFailedRun(Run({"page.png", "31", "0.2"}, limits), "",
                  "lumivane: cannot save filtered.tif: File too large\n",
                  {"filtered.tif", "page.png"});
}

TEST_F(LumivaneProcess, FileSizeSignalDoesNotKillTheSave) {
  SaveGray(RandomPicture(400, 300, 3), FIF_PNG, "page.png");
  WritePrevious();
  ProcessLimits limits;
  limits.fileSize = 1000;
  const ProcessResult result = Run({"page.png", "31", "0.2"}, limits);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  ExpectNothingWritten({"filtered.tif", "page.png"});
}

TEST_F(LumivaneProcess, OutputNameTakenByADirectoryIsAFailedSave) {
  SaveGray(page_, FIF_PNG, "page.png");
  ASSERT_EQ(mkdir(dir_.File("filtered.tif").c_str(), 0755), 0);
  const ProcessResult result = Run({"page.png", "31", "0.2"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: Is a directory\n");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({"filtered.tif", "page.png"});
}

TEST_F(LumivaneProcess, NewResultGetsTheUmasksPermissions) {
  SaveGray(page_, FIF_PNG, "page.png");
  const mode_t previous = umask(027);
  const ProcessResult result = Run({"page.png", "31", "0.2"});
  umask(previous);
  ASSERT_EQ(result.status, 0);
  struct stat info {};
  ASSERT_EQ(stat(dir_.File("filtered.tif").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(LumivaneProcess, BinarizerOutOfMemoryIsReportedAndWritesNothing) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // A picture whose one-bit result is 8 MB: find the smallest address space in which the
  // run gets past the binarizer (to succeed, or to fail in the save), then take half the
  // result's size away. The input still loads, the result cannot be allocated.
  // Uncompressed, so that each try is quick.
  constexpr int kSide = 8000;
  {
    Picture big(FreeImage_Allocate(kSide, kSide, 8));
    ASSERT_TRUE(big);
    for (int y = 0; y < kSide; ++y) std::memset(FreeImage_GetScanLine(big.get(), y), 128, kSide);
    Save(big.get(), FIF_BMP, "big.bmp");
  }
  WritePrevious();
  const rlim_t megabyte = 1 << 20;
  // On one thread: more threads need more address space for their stacks, and where they
  // cannot start the binarizer's own thread does their work, so the limit would move.
  const std::vector<std::pair<std::string, std::string>> oneThread = {{"LUMIVANE_THREADS", "1"}};
  const auto succeeds = [&](rlim_t megabytes) {
    ProcessLimits limits;
    limits.environment = oneThread;
    limits.addressSpace = megabytes * megabyte;
    const ProcessResult result = Run({"big.bmp", "31", "0.2"}, limits);
    return result.status == 0 || result.err.rfind("lumivane: cannot save", 0) == 0;
  };
  rlim_t low = 64;  // the input alone
  rlim_t high = 4096;
  ASSERT_TRUE(succeeds(high));
  while (high - low > 1) {
    const rlim_t middle = (low + high) / 2;
    (succeeds(middle) ? high : low) = middle;
  }
  WritePrevious();
  ProcessLimits limits;
  limits.environment = oneThread;
  limits.addressSpace = (high - 4) * megabyte;
  ExpectFailedRun(Run({"big.bmp", "31", "0.2"}, limits), "",
                  "lumivane: not enough memory to binarize big.bmp (8000 by 8000 pixels)\n",
                  {"big.bmp", "filtered.tif"});

  // With 8 MB less again, the library cannot load the picture: the claim of 61 MB still
  // fits the limit, the whole load does not.
  limits.addressSpace = (high - 12) * megabyte;
  const ProcessResult load = Run({"big.bmp", "31", "0.2"}, limits);
  EXPECT_TRUE(EndsWith(load.out, "File \"big.bmp\" not found.\n")) << load.err;
  ExpectFailedRun(load, load.out,
                  "lumivane: big.bmp exists but could not be decoded as BMP, the format of its "
                  "content: DIB allocation failed, maybe caused by an invalid image size or by "
                  "a lack of memory\n",
                  {"big.bmp", "filtered.tif"});
}

// The save under an address-space limit: at every limit a run either writes the whole
// result, byte for byte what an unlimited run writes, or fails and leaves everything as it
// was. Bisection finds the least limit at which the run succeeds; below it the binarizer
// gives out. The save needs no more than the binarization: the strip is encoded as the
// bands are decided, and where the pieces cannot be joined (or encoded) for lack of room,
// libtiff codes the rows one by one into the strip alone, so that the steps just above
// the binarizer's limit cross the save's own allocations and their fallback, whose result
// must still be the whole file.
TEST_F(LumivaneProcess, SaveOutOfMemoryNeverReportsSuccessWithoutTheWholeResult) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // An A4 page at 300 dpi; uncompressed, so that each try is quick.
  SaveGray(TwoLevelPicture(2480, 3508, 40, 220, 9), FIF_BMP, "page.bmp");
  ASSERT_EQ(Run({"page.bmp", "31", "0.2"}).status, 0);
  const std::string whole = ReadFile(dir_.File("filtered.tif"));
  ASSERT_GT(whole.size(), 1000u);
  // Runs under a limit in kilobytes, checks what the run left, and returns its status.
  const auto runUnder = [&](rlim_t kilobytes, std::string* err) {
    WritePrevious();
    ProcessLimits limits;
    limits.addressSpace = kilobytes * 1024;
    const ProcessResult result = Run({"page.bmp", "31", "0.2"}, limits);
    if (err != nullptr) *err = result.err;
    const std::string left = ReadFile(dir_.File("filtered.tif"));
    if (result.status == 0) {
      EXPECT_TRUE(left == whole) << "success at " << kilobytes << " KB, but filtered.tif holds "
                                 << left.size() << " bytes, not the " << whole.size()
                                 << " expected";
    } else {
      EXPECT_EQ(left, kPrevious) << kilobytes << " KB";
    }
    ExpectNothingWritten({"filtered.tif", "page.bmp"});
    return result.status;
  };
  rlim_t low = 1024;  // not even the libraries load
  rlim_t high = 4 << 20;
  ASSERT_EQ(runUnder(high, nullptr), 0);
  while (high - low > 4) {
    const rlim_t middle = (low + high) / 2;
    (runUnder(middle, nullptr) == 0 ? high : low) = middle;
  }
  // Down from there in small steps: a run that fails says that the binarizer or the save
  // gave out, until the binarizer does.
  bool binarizerGaveOut = false;
  for (rlim_t kilobytes = high - 4; kilobytes > high - 8192 && !binarizerGaveOut; kilobytes -= 32) {
    std::string err;
    if (runUnder(kilobytes, &err) == 0) continue;
    binarizerGaveOut = err.rfind("lumivane: not enough memory to binarize", 0) == 0;
    if (!binarizerGaveOut) {
      EXPECT_EQ(err.rfind("lumivane: cannot save filtered.tif: ", 0), 0u)
          << kilobytes << " KB: " << err;
    }
  }
  EXPECT_TRUE(binarizerGaveOut);
}

// Whether the run with this pid is in the middle of its save in directory (a canonical
// path): its temporary file has appeared there, or it holds an unnamed file there.
bool SaveUnderWay(const std::string& directory, pid_t pid) {
  std::error_code error;
  namespace fs = std::filesystem;
  for (fs::directory_iterator entry(directory, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    if (entry->path().filename().string().rfind(".filtered.tif.", 0) == 0) return true;
  }
  const std::string unnamed = directory + "/#";
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code gone;
    if (fs::read_symlink(entry->path(), gone).string().rfind(unnamed, 0) == 0) return true;
  }
  return false;
}

// Runs the tool on input in directory and sends it signalNumber in the middle of the save.
ProcessResult SignalDuringTheSave(const std::string& input, const std::string& directory,
                                  ProcessLimits limits, int signalNumber, bool* sent) {
  const std::string place = std::filesystem::canonical(directory).string();
  std::atomic<pid_t> pid{0};
  limits.started = [&pid](pid_t started) { pid = started; };
  return RunProcessAndSignal(
      {LUMIVANE_BINARY, input, "31", "0.2"}, directory, limits,
      [&] { return pid != 0 && SaveUnderWay(place, pid); }, signalNumber, sent);
}

// Where the file system offers no unnamed files, the save writes a named temporary file:
// every signal whose default ends the process removes it on the way out, and the previous
// result stays. The signal comes as soon as the file is seen, wherever the save then is; the
// preloaded stand-in holds the save in its flush until a signal comes, so that however
// loaded the machine, no save ends before the signal is sent.
TEST_F(LumivaneProcess, EndingSignalDuringANamedSaveLeavesNothingBehind) {
  // Noise compresses badly: its result takes a while to encode and write.
  SaveGray(RandomPicture(3000, 3000, 5), FIF_BMP, "noise.bmp");
  ProcessLimits limits;
  limits.refusals = kRefuseUnnamedFiles;
  limits.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                        {"LUMIVANE_SAVE_FAULT", "held-fsync"},
                        // The stand-in comes before a sanitizer's runtime.
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  // The real-time signals from the first: valgrind keeps the last ones for itself. SIGPIPE
  // and SIGXFSZ are ignored, so that a write into a closed pipe or past the file-size limit
  // fails instead.
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,
                           SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signalNumber));
    WritePrevious();
    bool sent = false;
    const ProcessResult result =
        SignalDuringTheSave("noise.bmp", dir_.path(), limits, signalNumber, &sent);
    ASSERT_TRUE(sent) << "the save ended before the signal could be sent";
    EXPECT_EQ(result.signal, signalNumber);
    EXPECT_TRUE(ReadFile(dir_.File("filtered.tif")) == kPrevious);
    ExpectNothingWritten({"filtered.tif", "noise.bmp"});
  }
}

// A FIFO (or a device) that takes the result's name while the save is under way stays: the
// save, which found a regular file there as the run began, replaces only a regular file. The
// stand-in holds the save in its flush until the FIFO is there.
TEST_F(LumivaneProcess, FifoThatTakesTheNameDuringTheSaveStays) {
  SaveGray(page_, FIF_PNG, "page.png");
  ProcessLimits limits;
  limits.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                        {"LUMIVANE_SAVE_FAULT", "fifo-wait"},
                        // The stand-in comes before a sanitizer's runtime.
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  const std::string place = std::filesystem::canonical(dir_.path()).string();
  for (const unsigned refusals : {0u, static_cast<unsigned>(kRefuseUnnamedFiles)}) {
    SCOPED_TRACE(refusals);
    WritePrevious();
    limits.refusals = refusals;
    std::atomic<pid_t> pid{0};
    limits.started = [&pid](pid_t started) { pid = started; };
    // Put in place in one step, as soon as the save is under way; the signal, 0, is none.
    const auto fifoInPlace = [&] {
      if (pid == 0 || !SaveUnderWay(place, pid)) return false;
      return mkfifo(dir_.File("fifo").c_str(), 0644) == 0 &&
             std::rename(dir_.File("fifo").c_str(), dir_.File("filtered.tif").c_str()) == 0;
    };
    bool placed = false;
    const ProcessResult result = RunProcessAndSignal({LUMIVANE_BINARY, "page.png", "7", "0.2"},
                                                     dir_.path(), limits, fifoInPlace, 0, &placed);
    ASSERT_TRUE(placed);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: File exists\n");
    EXPECT_EQ(result.status, 1);
    struct stat info {};
    ASSERT_EQ(lstat(dir_.File("filtered.tif").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "page.png"}));
    ASSERT_EQ(unlink(dir_.File("filtered.tif").c_str()), 0);
  }
}

// Where the file system offers unnamed files, the result has no name until it is
// complete: not even SIGKILL in the middle of the save leaves anything behind. On the
// test's own file system and on a tmpfs, whose saves are over too soon to be caught at
// them unless the disk is slow: the preloaded stand-in makes each flush wait.
TEST_F(LumivaneProcess, KillDuringTheSaveLeavesNothingBehind) {
  SaveGray(RandomPicture(3000, 3000, 5), FIF_BMP, "noise.bmp");
  ProcessLimits slowDisk;
  slowDisk.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                          {"LUMIVANE_SAVE_FAULT", "slow-fsync"},
                          // The stand-in comes before a sanitizer's runtime.
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  const TemporaryDirectory mountPoint;
  const MountedDirectory mounted(mountPoint.File("tmpfs"), "size=64m");
  std::vector<std::string> places = {dir_.path()};
  if (mounted.mounted()) places.push_back(mountPoint.File("tmpfs"));
  int tried = 0;
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const int probe = open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe < 0) continue;  // a file system without them: the named save's test covers it
    close(probe);
    for (int signalNumber : {SIGKILL, SIGTERM}) {
      std::ofstream(place + "/filtered.tif", std::ios::binary) << kPrevious;
      bool sent = false;
      const ProcessResult result =
          SignalDuringTheSave(dir_.File("noise.bmp"), place, slowDisk, signalNumber, &sent);
      ASSERT_TRUE(sent) << "the save ended before the signal could be sent";
      EXPECT_EQ(result.signal, signalNumber);
      EXPECT_TRUE(ReadFile(place + "/filtered.tif") == kPrevious);
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(place)) {
        if (entry.path().filename() != "noise.bmp")
          left.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{"filtered.tif"});
      ++tried;
    }
  }
  if (tried == 0) GTEST_SKIP() << "no file system here offers unnamed files";
}

// Where an unnamed file cannot be made, or not given a name, the save takes the next way: a
// link through the descriptor, through /proc, a copy into a named file, or a named file
// from the start. Each way alone gives the whole result; with none left the save fails
// and leaves everything as it was.
TEST_F(LumivaneProcess, SaveTakesTheNextWayWhereUnnamedFilesFail) {
  SaveGray(page_, FIF_PNG, "page.png");
  constexpr unsigned kNoNaming = kRefuseEmptyPathLinks | kRefuseFollowingLinks | kRefuseSendfile;
  struct Case {
    const char* way;
    unsigned refusals;
    const char* err;
  };
  const Case cases[] = {
      {"a link through the descriptor", kRefuseFollowingLinks | kRefuseSendfile, ""},
      {"a link through /proc", kRefuseEmptyPathLinks | kRefuseSendfile, ""},
      {"a copy into a named file", kRefuseEmptyPathLinks | kRefuseFollowingLinks, ""},
      {"a named file from the start", kRefuseUnnamedFiles | kNoNaming, ""},
      {"none", kNoNaming, "lumivane: cannot save filtered.tif: Function not implemented\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    WritePrevious();
    ProcessLimits limits;
    limits.refusals = c.refusals;
    const ProcessResult result = Run({"page.png", "7", "0.2"}, limits);
    if (*c.err != '\0') {
      ExpectFailedRun(result, "", c.err, {"filtered.tif", "page.png"});
      continue;
    }
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(result.status, 0);
    ExpectResult(OracleSauvola(page_, 7, 0.2));
    ExpectNothingWritten({"filtered.tif", "page.png"});
  }
}

// The input is read once, whatever it is: through a pipe, a FIFO or a device it gives what
// the same bytes in a regular file give.
TEST_F(LumivaneProcess, PipesFifosAndDevicesGiveTheFilesResult) {
  SaveGray(page_, FIF_PNG, "page.png");
  const std::string png = ReadFile(dir_.File("page.png"));
  std::ofstream(dir_.File("cut.png"), std::ios::binary) << png.substr(0, 40);
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  const std::string tool = std::string("'") + LUMIVANE_BINARY + "'";
  struct Case {
    const char* how;
    std::string command;
    bool loads;
  };
  const Case cases[] = {
      {"pipe", "cat page.png | exec " + tool + " /dev/stdin 7 0.2", true},
      {"redirection", "exec " + tool + " /dev/stdin 7 0.2 < page.png", true},
      {"FIFO", "cat page.png > fifo & exec " + tool + " fifo 7 0.2", true},
      // The writer closes after 40 bytes: they are the whole input.
      {"FIFO cut short", "cat cut.png > fifo & exec " + tool + " fifo 7 0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::remove(dir_.File("filtered.tif").c_str());
    const ProcessResult result = RunProcess({"/bin/sh", "-c", c.command}, dir_.path());
    if (c.loads) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.status, 0);
      ExpectResult(OracleSauvola(page_, 7, 0.2));
    } else {
      const ProcessResult file = Run({"cut.png", "7", "0.2"});
      EXPECT_EQ(result.out,
                file.out.substr(0, file.out.rfind("File \"")) + "File \"fifo\" not found.\n");
      EXPECT_EQ(result.err, "lumivane: fifo" + file.err.substr(file.err.find(' ', 10)));
      EXPECT_EQ(result.status, file.status);
      EXPECT_FALSE(FileExists(dir_.File("filtered.tif")));
    }
  }
  // A character device is read to its end like a pipe: /dev/null is an empty file.
  std::ofstream(dir_.File("null"), std::ios::binary).flush();
  const ProcessResult device = Run({"/dev/null", "7", "0.2"});
  const ProcessResult empty = Run({"null", "7", "0.2"});
  EXPECT_EQ(device.err, "lumivane: /dev/null: not a picture format that can be read\n");
  EXPECT_EQ(empty.err, "lumivane: null: not a picture format that can be read\n");
  EXPECT_EQ(device.status, 1);
  EXPECT_EQ(empty.status, 1);
}

// A FIFO whose writer never writes is waited on, as any reader waits, until the caller ends
// the run; nothing is left behind.
TEST_F(LumivaneProcess, SilentFifoIsWaitedOnUntilTheRunIsEnded) {
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  WritePrevious();
  char* binary = realpath(LUMIVANE_BINARY, nullptr);
  ASSERT_NE(binary, nullptr);
  const std::string tool = binary;
  std::free(binary);
  std::atomic<pid_t> pid{0};
  ProcessLimits limits;
  limits.started = [&](pid_t started) { pid = started; };
  std::atomic<bool> waited{false};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (pid.load() == 0) std::this_thread::yield();
    const std::string exe = "/proc/" + std::to_string(pid.load()) + "/exe";
    const auto isTool = [&] {
      std::error_code ignored;
      return std::filesystem::read_symlink(exe, ignored) == tool;
    };
    // Once the shell has become the tool (under a wrapper this takes a while), the tool
    // waits; it is ended after a moment, and killed should that fail. The process is not
    // reaped before finished is set, so its pid stays its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !isTool()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waited = isTool();
    kill(pid.load(), SIGTERM);
    for (int i = 0; i < 500 && !finished.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) kill(pid.load(), SIGKILL);
  });
  // The shell holds the FIFO open for writing and never writes.
  const std::string command = "exec 3<>fifo; exec '" + tool + "' fifo 7 0.2";
  const ProcessResult result = RunProcess({"/bin/sh", "-c", command}, dir_.path(), limits);
  finished = true;
  watcher.join();
  EXPECT_TRUE(waited.load()) << "the tool was not waiting on the FIFO";
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  ExpectNothingWritten({"fifo", "filtered.tif"});
}

// Soft limits that a decode in the tool's own process would stay within (a few descriptors,
// a user at the process limit) are no bar to the decoder's process: the tool raises them as
// far as their hard limits, as any program may.
TEST_F(LumivaneProcess, JailFindsRoomBelowSoftLimits) {
  SaveGray(page_, FIF_PNG, "page.png");
  ProcessLimits descriptors;
  descriptors.openFiles = 5;
  ProcessLimits processes;
  // This process and its own are the user's: one is the limit already.
  processes.processes = 1;
  // The tool that the run of another user starts: a copy, where a clone closed to others
  // (one in root's home) keeps the build out of that user's reach.
  ReachableByOthers reachable;
  std::string tool = LUMIVANE_BINARY;
  if (geteuid() == 0) {
    // Root is above the limit: the run is another user's, in a directory it may write. The
    // user is one of this run's own: a process of any other test under the same user would
    // count against the limit and fail the start of the tool itself.
    processes.user = static_cast<uid_t>(200000 + getpid() % 100000);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    tool = reachable.Path(LUMIVANE_BINARY);
    processes.environment = reachable.Environment();
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    if (!OpenToOthers(dir_.path())) GTEST_SKIP() << dir_.path() << " is not open to other users";
  }
  for (const auto& [name, limits] :
       {std::pair<const char*, ProcessLimits>{"descriptors", descriptors},
        std::pair<const char*, ProcessLimits>{"processes", processes}}) {
    SCOPED_TRACE(name);
    // The sanitizers' runtime probes memory through a pipe of its own, from the first line
    // of the run: at five descriptors it fails in any process.
    if (LUMIVANE_SANITIZED && limits.openFiles != RLIM_INFINITY) continue;
    std::remove(dir_.File("filtered.tif").c_str());
    const ProcessResult result = RunProcess(
        {limits.user != 0 ? tool : LUMIVANE_BINARY, "page.png", "7", "0.2"}, dir_.path(), limits);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ExpectResult(OracleSauvola(page_, 7, 0.2));
  }
}

TEST_F(LumivaneProcess, DirectoryIsNamedAsOne) {
  ASSERT_EQ(mkdir(dir_.File("pages.png").c_str(), 0755), 0);
  WritePrevious();
  ExpectFailedRun(Run({"pages.png", "31", "0.2"}), "",
                  "lumivane: cannot open pages.png: Is a directory\n",
                  {"filtered.tif", "pages.png"});
}

// The library's report of a file it cannot open overflows its buffer from a name of 476
// characters: the tool reports it, word for word, for a name of any length.
TEST_F(LumivaneProcess, MissingFileWithALongNameIsReportedWhole) {
  const std::string name =
      "missing/" + std::string(250, 'd') + "/" + std::string(250, 'f') + ".png";
  const ProcessResult result = Run({name, "31", "0.2"});
  EXPECT_EQ(result.out, "\n*** PNG Format\nFreeImage_Load: failed to open file " + name + " ***\n" +
                            "File \"" + name + "\" not found.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

// A TIFF found by fuzzing that makes FreeImage's decoder abort on an assertion, its strip and
// the values of two fields moved inside the file: as found, they lie past its end, and the
// page is refused as cut short before the library decodes it.
std::string AbortingTiff() {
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

// Pictures that crash the decoder or make it spin, each a few bytes made here: the run
// fails in one line that names the input and what became of the decoder, in bounded time,
// and leaves the earlier result alone. (The jail is off under valgrind, which cannot run
// seccomp filters: these run outside memcheck.)
TEST_F(LumivaneProcess, JailHostileInputsFailCleanly) {
  std::ofstream(dir_.File("assert.tif"), std::ios::binary) << AbortingTiff();
  std::ofstream(dir_.File("colour.xpm")) << "/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a c "
                                         << std::string(600, 'c') << "\",\n\"a\"\n};\n";
  {
    const Picture colour(FreeImage_ConvertTo24Bits(MakeGrayBitmap(RandomPicture(40, 30, 3)).get()));
    Save(colour.get(), FIF_PSD, "whole.psd");
    std::ofstream(dir_.File("cut.psd"), std::ios::binary)
        << ReadFile(dir_.File("whole.psd")).substr(0, 107);
    std::remove(dir_.File("whole.psd").c_str());
  }
  auto big = [](std::string& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::string sun;  // a Sun raster, 24 bits with a colour map, whose width is 2^31 - 1
  for (std::uint32_t field : {0x59a66a95u, 0x7fffffffu, 4u, 24u, 64u, 1u, 1u, 768u})
    big(sun, field);
  for (int i = 0; i < 768; ++i) sun += static_cast<char>(i);
  for (int i = 0; i < 30; ++i) sun += "\x80\x05\x33";
  std::ofstream(dir_.File("wide.ras"), std::ios::binary) << sun;
  std::ofstream(dir_.File("spin.xbm"))
      << "#define a_width 8\n#define a_height 1\nstatic char a_bits[] = {\n";
  std::ofstream(dir_.File("spin.pict"), std::ios::binary)
      << std::string(512, '\0') << std::string("\0\x0a", 2);
  // A chunk of no known type and no length leaves 4 of the form's 12 bytes: the reader
  // then subtracts chunk headers it cannot read, past zero and round for ever. (A form that
  // ends inside its first chunk's header leaves the length unread, and whether that spins
  // depends on what the reader's stack held.)
  std::ofstream(dir_.File("spin.iff"), std::ios::binary)
      << std::string("FORM\0\0\0\x10ILBMXXXX\0\0\0\0", 20);
  WritePrevious();
  struct Case {
    const char* input;
    const char* what;
  };
  const Case cases[] = {
      {"assert.tif", "the decoder aborted"},
      {"colour.xpm", "the decoder aborted"},
      {"cut.psd", "the decoder crashed (SIGSEGV)"},
      {"wide.ras", "the decoder crashed (SIGSEGV)"},
      {"spin.xbm", "it took too long (more than 11 s of processor time)"},
      {"spin.pict", "it took too long (more than 11 s of processor time)"},
      {"spin.iff", "it took too long (more than 11 s of processor time)"},
  };
  // All at once: the slowest sets the test's time.
  std::vector<ProcessResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] { results[i] = Run({cases[i].input, "31", "0.2"}); });
  }
  for (std::thread& run : runs) run.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].input);
    EXPECT_EQ(results[i].out, "");
    const std::string failed = std::string("lumivane: decoding ") + cases[i].input + " failed: ";
#if LUMIVANE_SANITIZED
    // AddressSanitizer catches some of the crashes first, in its own words, and its report
    // is itself stopped by the filter: the tool's line ends what it printed.
    EXPECT_NE(results[i].err.find(failed), std::string::npos) << results[i].err;
    EXPECT_TRUE(EndsWith(results[i].err, "\n"));
#else
    EXPECT_EQ(results[i].err, failed + cases[i].what + "\n");
#endif
    EXPECT_EQ(results[i].status, 1);
  }
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  ExpectNothingWritten({"assert.tif", "colour.xpm", "cut.psd", "filtered.tif", "spin.iff",
                        "spin.pict", "spin.xbm", "wide.ras"});
}

// The pages of a file of several pages are decoded in the jail too, one after the other:
// a first page that decodes, then a directory that aborts the decoder (the fuzzing input's
// own, linked as the second page), fails the run in the line that tells of the decoder,
// and the tool itself lives to tell it.
TEST_F(LumivaneProcess, JailDecodesEachPageOfAMultiPageFile) {
  std::string file = AbortingTiff();
  ASSERT_EQ(file.substr(0, 8), std::string("II*\0\x66\0\0\0", 8));
  const auto little = [&file](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  if (file.size() % 2 != 0) file += '\0';
  // A gray page of 16 by 8 pixels after the fuzzing input, its directory linked first.
  constexpr std::uint32_t kWidth = 16, kHeight = 8;
  const auto strip = static_cast<std::uint32_t>(file.size());
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) file += static_cast<char>(i * 37);
  const auto directory = static_cast<std::uint32_t>(file.size());
  const std::uint32_t entries[][3] = {
      // tag, type (3 short, 4 long), value
      {256, 3, kWidth}, {257, 3, kHeight}, {258, 3, 8},
      {259, 3, 1},      {262, 3, 1},       {273, 4, strip},
      {277, 3, 1},      {278, 3, kHeight}, {279, 4, kWidth * kHeight},
  };
  little(static_cast<std::uint32_t>(std::size(entries)), 2);
  for (const auto& entry : entries) {
    little(entry[0], 2);
    little(entry[1], 2);
    little(1, 4);
    little(entry[2], 4);
  }
  little(0x66, 4);  // the next directory: the fuzzing input's
  for (int i = 0; i < 4; ++i)
    file[4 + static_cast<std::size_t>(i)] = static_cast<char>((directory >> (8 * i)) & 0xff);
  std::ofstream(dir_.File("two.tif"), std::ios::binary) << file;
  WritePrevious();
  ExpectFailedRun(Run({"two.tif", "7", "0.2"}), "",
                  "lumivane: decoding two.tif failed: the decoder aborted\n",
                  {"filtered.tif", "two.tif"});
}

// Headers that claim more than the decoder's address space holds: refused before the
// library allocates it, or failing inside the library.
TEST_F(LumivaneProcess, JailClaimBeyondTheDecodersMemoryFailsCleanly) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const std::string crashes = std::string(LUMIVANE_SOURCE_DIR) + "/fuzz/crashes/";
  for (const char* input : {"tiff-claims-4gb.tif", "psd-claims-1gb.psd"}) {
    std::ofstream(dir_.File(input), std::ios::binary) << ReadFile(crashes + input);
  }
  // An 18-byte run-length TGA header claiming 65535 by 65535 pixels of 8 bits: no spin, but
  // a real 4 GB decode, which takes about as long as its budget allows; where the memory
  // cannot hold it, it is refused before it starts.
  std::ofstream(dir_.File("huge.tga"), std::ios::binary)
      << std::string("\0\0\x0b\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff\x08\0", 18);
  WritePrevious();
  ProcessLimits limits;
  limits.addressSpace = rlim_t{2} << 30;
  ExpectFailedRun(
      Run({"tiff-claims-4gb.tif", "31", "0.2"}, limits), "",
      "lumivane: tiff-claims-4gb.tif: a picture of 65497 by 65535 pixels would need 4094 "
      "MB, more memory than there is\n",
      {"filtered.tif", "huge.tga", "psd-claims-1gb.psd", "tiff-claims-4gb.tif"});
  ExpectFailedRun(Run({"huge.tga", "31", "0.2"}, limits), "",
                  "lumivane: huge.tga: a picture of 65535 by 65535 pixels would need 4096 MB, "
                  "more memory than there is\n",
                  {"filtered.tif", "huge.tga", "psd-claims-1gb.psd", "tiff-claims-4gb.tif"});
  limits.addressSpace = rlim_t{600} << 20;
  ExpectFailedRun(Run({"psd-claims-1gb.psd", "31", "0.2"}, limits),
                  "\n*** PSD Format\nstd::bad_alloc ***\nFile \"psd-claims-1gb.psd\" not found.\n",
                  "lumivane: psd-claims-1gb.psd exists but could not be decoded as PSD, the format "
                  "of its content: std::bad_alloc\n",
                  {"filtered.tif", "huge.tga", "psd-claims-1gb.psd", "tiff-claims-4gb.tif"});
}

// The line of /proc/<pid>/status that starts with key, or "".
std::string StatusLine(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

// The children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::istringstream text(
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child; text >> child;) children.push_back(child);
  return children;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return 0;
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count;
}

// The decoding is seen to happen in a separate process with its seccomp filter and
// no_new_privs, holding only the input and its channel back; and an ending signal to the
// tool ends that process too. (Not under valgrind, where the jail is off.)
TEST_F(LumivaneProcess, JailDecodesInAConfinedChildThatEndsWithTheRun) {
  std::ofstream(dir_.File("spin.xbm"))
      << "#define a_width 8\n#define a_height 1\nstatic char a_bits[] = {\n";
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    std::atomic<pid_t> tool{0};
    pid_t decoder = 0;
    std::string seccomp, noNewPrivs, toolSeccomp;
    std::size_t descriptors = 0;
    const auto decoding = [&] {
      const std::vector<pid_t> children = ChildrenOf(tool.load());
      if (children.size() != 1) return false;
      decoder = children.front();
      seccomp = StatusLine(decoder, "Seccomp:");
      noNewPrivs = StatusLine(decoder, "NoNewPrivs:");
      descriptors = OpenDescriptors(decoder);
      toolSeccomp = StatusLine(tool.load(), "Seccomp:");
      // Both confine themselves as the decoder starts, each in its own time.
      return seccomp == "Seccomp:\t2" && toolSeccomp == "Seccomp:\t2";
    };
    ProcessLimits limits;
    limits.started = [&](pid_t pid) { tool = pid; };
    std::atomic<bool> signalled{false};
    std::thread watcher([&] {
      while (tool.load() == 0) std::this_thread::yield();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline && !decoding()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      kill(tool.load(), signalNumber);
      signalled = true;
    });
    const ProcessResult result = Run({"spin.xbm", "31", "0.2"}, limits);
    watcher.join();
    ASSERT_TRUE(signalled.load());
    EXPECT_EQ(seccomp, "Seccomp:\t2");
    EXPECT_EQ(noNewPrivs, "NoNewPrivs:\t1");
    EXPECT_EQ(toolSeccomp, "Seccomp:\t2");                 // the tool's own deny list
    EXPECT_EQ(descriptors, LUMIVANE_SANITIZED ? 3u : 2u);  // sanitizers keep standard error
    EXPECT_EQ(result.signal, signalNumber);
    // The decoder goes with the tool: it is gone, or dead and left for init to reap.
    const auto running = [&] {
      const std::string state = StatusLine(decoder, "State:");
      return !state.empty() && state.find("zombie") == std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(running()) << "the decoder outlived the run";
    ExpectNothingWritten({"spin.xbm"});
  }
}

TEST_F(LumivaneProcess, FullDiskKeepsThePreviousResult) {
  SaveGray(RandomPicture(2000, 2000, 8), FIF_BMP, "noise.bmp");
  const std::string disk = dir_.File("disk");
  const MountedDirectory mounted(disk, "size=256k");
  if (!mounted.mounted()) GTEST_SKIP() << mounted.reason();
  std::ofstream(disk + "/filtered.tif", std::ios::binary) << kPrevious;
  const ProcessResult result =
      RunProcess({LUMIVANE_BINARY, dir_.File("noise.bmp"), "31", "0.2"}, disk);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: No space left on device\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(disk + "/filtered.tif"), kPrevious);
  struct statvfs usage {};
  ASSERT_EQ(statvfs(disk.c_str(), &usage), 0);
  // Only the previous result is left on the small disk.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(disk)) {
    EXPECT_EQ(entry.path().filename().string(), "filtered.tif");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(LumivaneProcess, UnwritableDirectoryKeepsThePreviousResult) {
  SaveGray(page_, FIF_PNG, "page.png");
  const std::string place = dir_.File("place");
  std::string expectedCause;
  std::unique_ptr<MountedDirectory> mounted;
  if (geteuid() == 0) {
    // Root writes through any permission: a read-only file system it cannot.
    mounted = std::make_unique<MountedDirectory>(place, "size=64k");
    if (!mounted->mounted()) GTEST_SKIP() << mounted->reason();
    std::ofstream(place + "/filtered.tif", std::ios::binary) << kPrevious;
    ASSERT_EQ(mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    expectedCause = "Read-only file system";
  } else {
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    std::ofstream(place + "/filtered.tif", std::ios::binary) << kPrevious;
    ASSERT_EQ(chmod(place.c_str(), 0555), 0);
    expectedCause = "Permission denied";
  }
  const ProcessResult result =
      RunProcess({LUMIVANE_BINARY, dir_.File("page.png"), "31", "0.2"}, place);
  EXPECT_EQ(result.out, "");
  // Which directory, and what would work.
  const std::string real = std::filesystem::canonical(place).string();
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: " + expectedCause +
                            "\nlumivane: the directory " + real +
                            ", where filtered.tif goes, cannot be written (" + expectedCause +
                            "): -o puts the result in another directory, as in lumivane -o "
                            "~/filtered.tif " +
                            dir_.File("page.png") + " 31 0.2\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(place + "/filtered.tif"), kPrevious);
  if (!mounted) chmod(place.c_str(), 0755);
}

// A directory that the user may not write, named by -o: which one, and -o's other use.
TEST_F(LumivaneProcess, UnwritableDirectoryOfTheOptionsFormIsNamed) {
  SaveGray(page_, FIF_PNG, "page.png");
  const std::string place = dir_.File("locked");
  ASSERT_EQ(mkdir(place.c_str(), 0555), 0);
  std::vector<std::string> argv = {LUMIVANE_BINARY, "-o", "locked/out.tif",
                                   "page.png",      "31", "0.2"};
  // Root writes through any permission, unless it has given up the power to.
  if (geteuid() == 0) {
    argv.insert(argv.begin(),
                {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  }
  const ProcessResult result = RunProcess(argv, dir_.path());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lumivane: cannot save locked/out.tif: Permission denied\n"
            "lumivane: the directory " +
                place +
                ", where out.tif goes, cannot be written (Permission denied): -o puts "
                "the result in another directory\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(place));
  chmod(place.c_str(), 0755);
}

}  // namespace
