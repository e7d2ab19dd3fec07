// Multi-page inputs through the tool as a process: every page kept, in order, each the very
// page that a run on it alone gives, and all or nothing.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "binarization/binarization.h"
#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/tool_process.h"

namespace {

const std::string kPrevious = "the previous result, which a failed run must not touch";

// A page of a fixture: gray levels, stored with samples of the given depth (8 or 16 bits)
// and count (1 gray, 3 colour), at the given resolution.
struct FixturePage {
  GrayPicture gray;
  double dotsPerInch = 300;
  std::uint16_t bitsPerSample = 8;
  std::uint16_t samplesPerPixel = 1;
  double verticalDotsPerInch = 0;  // 0: dotsPerInch
};

// Writes the pages as one TIFF with a directory each, uncompressed, through libtiff.
void WriteTiff(const std::string& path, const std::vector<FixturePage>& pages) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr) << path;
  for (const FixturePage& page : pages) {
    const auto width = static_cast<std::uint32_t>(page.gray.width);
    const auto height = static_cast<std::uint32_t>(page.gray.height);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 page.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.dotsPerInch);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION,
                 page.verticalDotsPerInch > 0 ? page.verticalDotsPerInch : page.dotsPerInch);
    const std::size_t bytesPerSample = page.bitsPerSample / 8u;
    std::vector<std::uint8_t> row(width * page.samplesPerPixel * bytesPerSample);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        for (std::size_t s = 0; s < page.samplesPerPixel * bytesPerSample; ++s) {
          row[(x * page.samplesPerPixel) * bytesPerSample + s] =
              page.gray.At(static_cast<int>(x), static_cast<int>(y));
        }
      }
      ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  TIFFClose(tiff);
}

// What a directory of a result holds: its fields as they stand, and its strips undecoded.
struct WrittenPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t compression = 0;
  std::uint16_t photometric = 0;
  float xResolution = 0;
  float yResolution = 0;
  std::uint32_t subfileType = ~0u;  // as written, or ~0 where the field is missing
  std::vector<std::vector<std::uint8_t>> strips;
};

std::vector<WrittenPage> ReadDirectories(const std::string& path) {
  std::vector<WrittenPage> pages;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return pages;
  do {
    WrittenPage page;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &page.compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &page.xResolution);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.yResolution);
    TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &page.subfileType);
    for (std::uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(TIFFRawStripSize(tiff, strip)));
      TIFFReadRawStrip(tiff, strip, bytes.data(), static_cast<tmsize_t>(bytes.size()));
      page.strips.push_back(bytes);
    }
    pages.push_back(page);
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return pages;
}

struct MultiBitmapCloser {
  void operator()(FIMULTIBITMAP* pages) const { FreeImage_CloseMultiBitmap(pages, 0); }
};

// Each page of a result as FreeImage decodes it: its decisions and resolution.
struct DecodedPage {
  std::vector<std::uint8_t> white;
  unsigned dotsPerMetreX = 0;
  unsigned dotsPerMetreY = 0;
  bool operator==(const DecodedPage& other) const {
    return white == other.white && dotsPerMetreX == other.dotsPerMetreX &&
           dotsPerMetreY == other.dotsPerMetreY;
  }
};

DecodedPage Decode(FIBITMAP* page) {
  return {ReadBits(page), FreeImage_GetDotsPerMeterX(page), FreeImage_GetDotsPerMeterY(page)};
}

std::vector<DecodedPage> DecodePages(const std::string& path) {
  std::vector<DecodedPage> decoded;
  const std::unique_ptr<FIMULTIBITMAP, MultiBitmapCloser> pages(
      FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, TRUE, 0));
  if (!pages) return decoded;
  for (int index = 0; index < FreeImage_GetPageCount(pages.get()); ++index) {
    FIBITMAP* page = FreeImage_LockPage(pages.get(), index);
    if (page == nullptr) break;
    decoded.push_back(Decode(page));
    FreeImage_UnlockPage(pages.get(), page, FALSE);
  }
  return decoded;
}

class LumivanePages : public testing::Test {
 protected:
  ProcessResult Run(const std::string& input, const char* size = "7", const char* weight = "0.3") {
    return RunProcess({LUMIVANE_BINARY, input, size, weight}, dir_.path());
  }

  // The result of a run on the page alone, moved aside under the given name.
  void RunAlone(const FixturePage& page, const std::string& name) {
    WriteTiff(dir_.File("alone.tif"), {page});
    const ProcessResult result = Run("alone.tif");
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(std::rename(dir_.File("filtered.tif").c_str(), dir_.File(name).c_str()), 0);
    ASSERT_EQ(std::remove(dir_.File("alone.tif").c_str()), 0);
  }

  void WritePrevious() { std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << kPrevious; }

  // Three pages of different sizes, contents and resolutions.
  std::vector<FixturePage> ThreePages() const {
    return {{RandomPicture(45, 30, 1), 300},
            {TwoLevelPicture(61, 17, 20, 200, 2), 200},
            {BrightPicture(33, 52, 3), 600}};
  }

  TemporaryDirectory dir_;
};

TEST_F(LumivanePages, EveryPageIsWhatARunOnItAloneGives) {
  const std::vector<FixturePage> pages = ThreePages();
  std::vector<std::string> alone;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    alone.push_back("alone" + std::to_string(i) + ".tif");
    RunAlone(pages[i], alone.back());
  }
  WriteTiff(dir_.File("three.tif"), pages);
  const ProcessResult result = Run("three.tif");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.status, 0);

  // Decoded: the same decisions and resolution, page for page, in order.
  const std::vector<DecodedPage> decoded = DecodePages(dir_.File("filtered.tif"));
  ASSERT_EQ(decoded.size(), pages.size());
  // Encoded: the same fields and the same compressed strips as each single result.
  const std::vector<WrittenPage> written = ReadDirectories(dir_.File("filtered.tif"));
  ASSERT_EQ(written.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const Picture single(FreeImage_Load(FIF_TIFF, dir_.File(alone[i]).c_str(), 0));
    ASSERT_TRUE(single);
    EXPECT_TRUE(decoded[i] == Decode(single.get()));
    EXPECT_EQ(decoded[i].dotsPerMetreX,
              static_cast<unsigned>(std::lround(pages[i].dotsPerInch / 0.0254)));
    const std::vector<WrittenPage> expected = ReadDirectories(dir_.File(alone[i]));
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(written[i].width, expected[0].width);
    EXPECT_EQ(written[i].height, expected[0].height);
    EXPECT_EQ(written[i].compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(written[i].compression, expected[0].compression);
    EXPECT_EQ(written[i].photometric, expected[0].photometric);
    EXPECT_EQ(written[i].xResolution, expected[0].xResolution);
    EXPECT_EQ(written[i].yResolution, expected[0].yResolution);
    EXPECT_EQ(written[i].strips, expected[0].strips);
  }
  std::uint16_t number = 0;
  std::uint16_t count = 0;
  TIFF* tiff = TIFFOpen(dir_.File("filtered.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  ASSERT_EQ(TIFFSetDirectory(tiff, 2), 1);
  EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &count), 1);
  TIFFClose(tiff);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(count, 3);
}

// Each page keeps its own resolution across and down, which scanners and fax servers make
// unequal (fax: 204 by 98 dpi), and is marked as a page of the document.
TEST_F(LumivanePages, PagesKeepTheirResolutionInBothDirectionsAndArePages) {
  const std::vector<FixturePage> pages = {{RandomPicture(40, 20, 1), 204, 8, 1, 98},
                                          {RandomPicture(30, 30, 2), 200, 8, 1, 400}};
  WriteTiff(dir_.File("fax.tif"), pages);
  const ProcessResult result = Run("fax.tif");
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<WrittenPage> written = ReadDirectories(dir_.File("filtered.tif"));
  ASSERT_EQ(written.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(written[i].xResolution, static_cast<float>(pages[i].dotsPerInch));
    EXPECT_EQ(written[i].yResolution, static_cast<float>(pages[i].verticalDotsPerInch));
    EXPECT_EQ(written[i].subfileType, static_cast<std::uint32_t>(FILETYPE_PAGE));
  }
}

// One page gives the file that FreeImage's own save of the binarized picture makes.
TEST_F(LumivanePages, OnePageGivesTheSingleSaveByteForByte) {
  const FixturePage page{RandomPicture(45, 30, 7), 300};
  WriteTiff(dir_.File("one.tif"), {page});
  const ProcessResult result = Run("one.tif");
  ASSERT_EQ(result.status, 0) << result.err;

  const Picture input(FreeImage_Load(FIF_TIFF, dir_.File("one.tif").c_str(), 0));
  const Picture binarized(BinarizeSauvola(input.get(), 7, 0.3));
  ASSERT_TRUE(binarized);
  // Saved to a file: libtiff leaves a hole where it aligns a directory, which a file reads
  // as zeros.
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, binarized.get(), dir_.File("expected.tif").c_str(), 0));
  const std::string expected = ReadFile(dir_.File("expected.tif"));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), expected);
}

// A page that a run on one picture would refuse fails the whole run as that picture would,
// wherever it lies; the page is named on standard error and the previous result stays.
TEST_F(LumivanePages, PageThatCannotBeBinarizedFailsTheWholeRun) {
  struct Case {
    const char* name;
    FixturePage fault;
    std::size_t at;
    int bits;  // of the page at fault
  };
  const std::vector<Case> cases = {
      {"colour", {RandomPicture(20, 20, 4), 300, 8, 3}, 1, 24},
      {"sixteen bits", {RandomPicture(20, 20, 5), 300, 16, 1}, 1, 16},
      {"colour last", {RandomPicture(20, 20, 6), 300, 8, 3}, 2, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTiff(dir_.File("alone.tif"), {c.fault});
    const ProcessResult alone = Run("alone.tif");
    ASSERT_EQ(alone.status, 1);

    std::vector<FixturePage> pages = ThreePages();
    pages[c.at] = c.fault;
    WriteTiff(dir_.File("three.tif"), pages);
    WritePrevious();
    const ProcessResult result = Run("three.tif");
    EXPECT_EQ(result.out, alone.out);
    EXPECT_EQ(result.out, "Unsupported color mode.\n");
    // Then the command that reads it as gray levels.
    EXPECT_EQ(result.err, "lumivane: three.tif: page " + std::to_string(c.at + 1) +
                              " of 3 is not an 8-bit picture\nlumivane: three.tif: --gray reads "
                              "a picture of " +
                              std::to_string(c.bits) +
                              " bits per pixel as gray levels: lumivane --gray three.tif 7 0.3\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"alone.tif", "filtered.tif", "three.tif"}));
  }
}

// A last page that cannot be read, whether the file was cut short inside it or its
// directory is damaged, fails the run: the pages before it are not a result.
TEST_F(LumivanePages, DamagedLastPageFailsTheWholeRun) {
  WriteTiff(dir_.File("whole.tif"), ThreePages());
  const std::string whole = ReadFile(dir_.File("whole.tif"));
  const std::vector<WrittenPage> directories = ReadDirectories(dir_.File("whole.tif"));
  ASSERT_EQ(directories.size(), 3u);
  // libtiff writes each page's strip, then its directory: the middle of the last strip.
  const std::size_t lastStripBytes = directories[2].strips[0].size();
  TIFF* tiff = TIFFOpen(dir_.File("whole.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  ASSERT_EQ(TIFFSetDirectory(tiff, 2), 1);
  const std::uint64_t lastStrip = TIFFGetStrileOffset(tiff, 0);
  const std::uint64_t lastDirectory = TIFFCurrentDirOffset(tiff);
  TIFFClose(tiff);

  // The last directory's width made 0: libtiff refuses the directory.
  std::string zeroWidth = whole;
  bool patched = false;
  // Little-endian 16-bit values, as libtiff writes them here.
  const auto read16 = [&whole](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(whole[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(whole[at + 1])) << 8u;
  };
  const std::size_t entries = read16(lastDirectory);
  for (std::size_t entry = 0; entry < entries; ++entry) {
    const std::size_t at = lastDirectory + 2 + 12 * entry;
    if (read16(at) == TIFFTAG_IMAGEWIDTH) {
      zeroWidth.replace(at + 8, 4, std::string(4, '\0'));
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut inside the last strip", whole.substr(0, lastStrip + lastStripBytes / 2)},
      {"last directory damaged", zeroWidth},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    std::ofstream(dir_.File("three.tif"), std::ios::binary | std::ios::trunc) << content;
    WritePrevious();
    const ProcessResult result = Run("three.tif");
    EXPECT_EQ(result.out, "File \"three.tif\" not found.\n");
    EXPECT_EQ(result.err, "lumivane: three.tif: page 3 of 3 cannot be decoded\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "three.tif", "whole.tif"}));
  }
}

// A file of one page whose next-directory offset points past its end, as some writers leave
// it, is that one page, as libtiff and every reader of its first page take it: there is no
// directory there, and no page lost. (Where pages came before, the chain breaking off so is a
// file cut short, above.)
TEST_F(LumivanePages, OnePageWhoseNextDirectoryLiesPastTheEndIsOnePage) {
  const FixturePage page{RandomPicture(45, 30, 7), 300};
  RunAlone(page, "expected.tif");
  WriteTiff(dir_.File("one.tif"), {page});
  std::string bytes = ReadFile(dir_.File("one.tif"));
  ASSERT_EQ(bytes.compare(0, 2, "II"), 0);
  std::uint32_t directory = 0;
  std::memcpy(&directory, bytes.data() + 4, 4);
  std::uint16_t entries = 0;
  std::memcpy(&entries, bytes.data() + directory, 2);
  const std::size_t next = directory + 2u + 12u * entries;
  ASSERT_LE(next + 4, bytes.size());
  for (const std::uint32_t beyond :
       {static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(bytes.size() + 4096),
        0xFFFFFFF0u}) {
    SCOPED_TRACE(beyond);
    std::memcpy(&bytes[next], &beyond, 4);
    std::ofstream(dir_.File("one.tif"), std::ios::binary | std::ios::trunc) << bytes;
    const ProcessResult result = Run("one.tif");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(ReadFile(dir_.File("filtered.tif")) == ReadFile(dir_.File("expected.tif")));
  }
}

// The input may be the previous result itself, pages and all: read to the end before the
// result replaces it.
TEST_F(LumivanePages, InputMayBeTheOutputItself) {
  WriteTiff(dir_.File("filtered.tif"), ThreePages());
  WriteTiff(dir_.File("copy.tif"), ThreePages());
  ASSERT_EQ(Run("copy.tif").status, 0);
  const std::string expected = ReadFile(dir_.File("filtered.tif"));
  WriteTiff(dir_.File("filtered.tif"), ThreePages());
  const ProcessResult result = Run("filtered.tif");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), expected);
}

// A write that fails on a later page, past the file-size limit here, fails the run and
// leaves the previous result, and no other file.
TEST_F(LumivanePages, FailedWriteOfALaterPageKeepsThePreviousResult) {
  WriteTiff(dir_.File("three.tif"), ThreePages());
  ASSERT_EQ(Run("three.tif").status, 0);
  const std::string whole = ReadFile(dir_.File("filtered.tif"));
  const std::vector<WrittenPage> pages = ReadDirectories(dir_.File("filtered.tif"));
  ASSERT_EQ(pages.size(), 3u);
  WritePrevious();
  ProcessLimits limits;
  // Room for the first page's strip and more, not for the whole.
  limits.fileSize = static_cast<rlim_t>(whole.size() * 2 / 3);
  ASSERT_GT(limits.fileSize, 8 + pages[0].strips[0].size());
  const ProcessResult result =
      RunProcess({LUMIVANE_BINARY, "three.tif", "7", "0.3"}, dir_.path(), limits);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: File too large\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "three.tif"}));
}

// The frames of a GIF animation are no pages: only the first is binarized, as ever.
TEST_F(LumivanePages, AnimationKeepsItsFirstFrame) {
  const GrayPicture first = RandomPicture(40, 24, 8);
  {
    const std::unique_ptr<FIMULTIBITMAP, MultiBitmapCloser> frames(
        FreeImage_OpenMultiBitmap(FIF_GIF, dir_.File("moving.gif").c_str(), TRUE, FALSE, TRUE));
    ASSERT_TRUE(frames);
    for (const GrayPicture& frame : {first, RandomPicture(40, 24, 9)}) {
      const Picture picture = MakeGrayBitmap(frame);
      FreeImage_AppendPage(frames.get(), picture.get());
    }
    ASSERT_EQ(FreeImage_GetPageCount(frames.get()), 2);
  }
  const ProcessResult result = Run("moving.gif");
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<DecodedPage> decoded = DecodePages(dir_.File("filtered.tif"));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].white, OracleSauvola(first, 7, 0.3));
}

// The batch moves a result of several pages into place like any other, and a run that
// fails on a page leaves nothing for its input.
TEST_F(LumivanePages, BatchKeepsEveryPageOrNothing) {
  WriteTiff(dir_.File("three.tif"), ThreePages());
  std::vector<FixturePage> faulty = ThreePages();
  faulty[1].samplesPerPixel = 3;
  WriteTiff(dir_.File("faulty.tif"), faulty);
  const ProcessResult result = RunProcess({LUMIVANE_BATCH, "-j", "2", "-o", dir_.File("out"), "7",
                                           "0.3", dir_.File("three.tif"), dir_.File("faulty.tif")},
                                          dir_.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("page 2 of 3 is not an 8-bit picture"), std::string::npos)
      << result.err;
  ASSERT_EQ(Run("three.tif").status, 0);
  EXPECT_EQ(ReadFile(dir_.File("out/three.tif")), ReadFile(dir_.File("filtered.tif")));
  EXPECT_EQ(ReadDirectories(dir_.File("out/three.tif")).size(), 3u);
  EXPECT_FALSE(FileExists(dir_.File("out/faulty.tif")));
}

// A readable page gives the oracle's result, quietly, and nothing but the result is left
// behind: whatever its format, which its content decides and not its name.
TEST_F(LumivaneProcess, BinarizesQuietlyToATiff) {
  struct Case {
    FREE_IMAGE_FORMAT format;
    const char* name;
    const char* size;
    const char* weight;
  };
  for (const Case& c :
       {Case{FIF_PNG, "page.png", "7", "0.2"}, Case{FIF_TIFF, "page.tif", "9", "0.3"},
        Case{FIF_PNG, "scan.dat", "7", "0.2"}}) {
    SCOPED_TRACE(c.name);
    SaveGray(page_, c.format, c.name);
    const ProcessResult result = Run({c.name, c.size, c.weight});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ExpectResult(OracleSauvola(page_, std::stoi(c.size), std::stod(c.weight)));
    ExpectNothingWritten({"filtered.tif", c.name});
    ASSERT_EQ(std::remove(dir_.File(c.name).c_str()), 0);
    ASSERT_EQ(std::remove(dir_.File("filtered.tif").c_str()), 0);
  }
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

// An 8-bit page whose palette is not the gray ramp is thresholded on its index values, as
// ever, and, without --gray, one warning on standard error per such page says so and names
// --gray (the fixed form the whole command); standard output, the status and the result are
// those of the index values.
TEST_F(LumivaneProcess, PaletteOtherThanTheGrayRampIsWarnedOf) {
  const GrayPicture second = TwoLevelPicture(21, 13, 30, 220, 4);
  const auto inverted = [](GrayPicture gray) {
    for (std::uint8_t& value : gray.pixels) value = static_cast<std::uint8_t>(255 - value);
    return gray;
  };
  // libtiff writes the top row first, the library's last scan line.
  const auto topFirst = [](GrayPicture gray) {
    for (int y = 0; y < gray.height / 2; ++y) {
      for (int x = 0; x < gray.width; ++x) {
        std::swap(gray.pixels[static_cast<std::size_t>(y * gray.width + x)],
                  gray.pixels[static_cast<std::size_t>((gray.height - 1 - y) * gray.width + x)]);
      }
    }
    return gray;
  };
  ASSERT_TRUE(WriteGrayPages(dir_.File("white.tif"), {topFirst(page_)}, {true}));
  ASSERT_TRUE(WriteGrayPages(dir_.File("black.tif"), {topFirst(page_)}));
  ASSERT_TRUE(WriteGrayPages(dir_.File("pages.tif"),
                             {topFirst(page_), topFirst(second), topFirst(page_)},
                             {false, true, true}));
  SaveGray(page_, FIF_PNG, "gray.png");
  Picture colours = MakeGrayBitmap(page_);
  RGBQUAD* palette = FreeImage_GetPalette(colours.get());
  for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{17, static_cast<BYTE>(i / 2), 40, 0};
  Save(colours.get(), FIF_PNG, "palette.png");
  const std::string reversed =
      ": the 8-bit palette runs from white to black, so its index values, thresholded as gray "
      "levels, invert the page: --gray reads the palette's gray levels";
  const std::string colour =
      ": the 8-bit palette is not the gray ramp, and its index values are thresholded as gray "
      "levels: --gray reads the palette's colours as gray levels";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<GrayPicture> indices;  // each page's index values
  };
  const Case cases[] = {
      {{"white.tif", "7", "0.2"},
       "lumivane: warning: white.tif" + reversed + ": lumivane --gray white.tif 7 0.2\n",
       {inverted(page_)}},
      {{"-m", "sauvola", "white.tif", "7", "0.2"},
       "lumivane: warning: white.tif" + reversed + "\n",
       {inverted(page_)}},
      {{"--gray", "white.tif", "7", "0.2"}, "", {page_}},
      {{"black.tif", "7", "0.2"}, "", {page_}},
      {{"gray.png", "7", "0.2"}, "", {page_}},
      {{"palette.png", "7", "0.2"},
       "lumivane: warning: palette.png" + colour + ": lumivane --gray palette.png 7 0.2\n",
       {page_}},
      {{"--method=sauvola", "palette.png", "7", "0.2"},
       "lumivane: warning: palette.png" + colour + "\n",
       {page_}},
      {{"pages.tif", "7", "0.2"},
       "lumivane: warning: pages.tif, page 2 of 3" + reversed +
           ": lumivane --gray pages.tif 7 0.2\nlumivane: warning: pages.tif, page 3 of 3" +
           reversed + ": lumivane --gray pages.tif 7 0.2\n",
       {page_, inverted(second), inverted(page_)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 3] + " " + c.args[0]);
    const ProcessResult result = Run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 0);
    const std::vector<DecodedPage> pages = DecodePages(dir_.File("filtered.tif"));
    ASSERT_EQ(pages.size(), c.indices.size());
    for (std::size_t page = 0; page < pages.size(); ++page) {
      EXPECT_EQ(pages[page].white, OracleSauvola(c.indices[page], 7, 0.2)) << "page " << page + 1;
    }
    ASSERT_EQ(std::remove(dir_.File("filtered.tif").c_str()), 0);
  }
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

}  // namespace
