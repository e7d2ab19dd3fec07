// The pages of a TIFF as the decoder finds them: counted from the directory chain, each
// decoded where it lies, and a file cut short never taken for a shorter document.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/library_messages.h"
#include "input/document.h"
#include "input/input_file.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

// How a fixture's pages are written.
struct TiffLayout {
  const char* mode = "w";  // TIFFOpen's: "w8" BigTIFF, "wb" big-endian, "w8b" both
  std::uint16_t compression = COMPRESSION_LZW;
  bool pageNumbers = false;  // each page says it is page n of the document's count
  bool resolution = true;    // each page records 300 dpi; else no resolution field at all
  std::uint32_t rowsPerStrip = 8;
};

// Writes the pages as one 8-bit gray TIFF, a directory each, through libtiff.
bool WriteTiff(const std::string& path, const std::vector<GrayPicture>& pages,
               const TiffLayout& layout = TiffLayout{}) {
  TIFF* tiff = TIFFOpen(path.c_str(), layout.mode);
  if (tiff == nullptr) return false;
  bool written = true;
  for (std::size_t index = 0; index < pages.size() && written; ++index) {
    const GrayPicture& page = pages[index];
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    if (layout.resolution) {
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0);
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0);
    }
    if (layout.pageNumbers) {
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(index),
                   static_cast<std::uint16_t>(pages.size()));
    }
    for (int y = 0; y < page.height && written; ++y) {
      std::vector<std::uint8_t> row(page.pixels.begin() + static_cast<long>(y) * page.width,
                                    page.pixels.begin() + static_cast<long>(y + 1) * page.width);
      written = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    written = written && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  return written;
}

std::vector<GrayPicture> FivePages() {
  std::vector<GrayPicture> pages;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    pages.push_back(RandomPicture(30 + static_cast<int>(seed), 20, seed));
  }
  return pages;
}

// Where each page of a TIFF begins: its first strip. libtiff writes each page's strips, then
// its directory with the directory's values after it, so that a page's data ends where the
// next page's first strip begins. Empty when it cannot be read.
std::vector<std::uint64_t> PageStarts(const std::string& path) {
  std::vector<std::uint64_t> starts;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return starts;
  do {
    starts.push_back(TIFFGetStrileOffset(tiff, 0));
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return starts;
}

// A document of five pages, written by libtiff with the layout, and where its pages begin.
struct Document {
  std::string bytes;
  std::vector<std::uint64_t> pageStarts;
};

Document FivePageDocument(const std::string& path, bool pageNumbers) {
  TiffLayout layout;
  layout.pageNumbers = pageNumbers;
  Document document;
  if (WriteTiff(path, FivePages(), layout)) {
    document.bytes = ReadFile(path);
    document.pageStarts = PageStarts(path);
  }
  return document;
}

// Collects the pages of a document as the decoder hands them on.
class Pages : public PageReceiver {
 public:
  bool Begin(int pageCount) override {
    count = pageCount;
    return true;
  }
  bool Page(int, FIBITMAP* picture) override {
    if (picture == nullptr) return false;
    widths.push_back(FreeImage_GetWidth(picture));
    pixels.push_back(ReadGray(picture));
    return true;
  }

  static std::vector<std::uint8_t> ReadGray(FIBITMAP* picture) {
    std::vector<std::uint8_t> gray;
    if (FreeImage_GetBPP(picture) != 8) return gray;
    const unsigned width = FreeImage_GetWidth(picture);
    const unsigned height = FreeImage_GetHeight(picture);
    for (unsigned y = 0; y < height; ++y) {
      // Top line first, as GrayPicture holds them.
      const BYTE* line = FreeImage_GetScanLine(picture, static_cast<int>(height - 1 - y));
      gray.insert(gray.end(), line, line + width);
    }
    return gray;
  }

  int count = 0;
  std::vector<unsigned> widths;
  std::vector<std::vector<std::uint8_t>> pixels;
};

// What the decoder makes of a file: the pages it would hand over, and whether every page of
// the document came (a run that would succeed), as the tool's decoder process walks it.
struct Walked {
  bool opened = false;
  bool whole = false;  // every page counted was decoded
  int pages = 0;       // the pages counted
  Pages received;
};

Walked Walk(const std::string& path) {
  // libtiff's reports are counted, as the tool has them counted.
  RegisterLibraryMessages();
  Walked walked;
  InputFile input;
  int error = 0;
  if (input.Open(path.c_str(), &error) != InputOpening::kOpened) return walked;
  InputDocument document(input, path.c_str(), 0);
  walked.opened = document.Open(nullptr);
  if (!walked.opened) return walked;
  walked.pages = document.pageCount();
  if (walked.pages > 1) {
    walked.whole = document.DecodePages(walked.received);
    return walked;
  }
  const Picture picture(document.DecodePicture());
  walked.whole = picture != nullptr;
  if (picture) walked.received.Page(0, picture.get());
  return walked;
}

// What the library prints of the damaged files, thousands of them, goes nowhere.
class OutputMuted {
 public:
  OutputMuted() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(STDOUT_FILENO);
    err_ = dup(STDERR_FILENO);
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      dup2(fileno(null), STDOUT_FILENO);
      dup2(fileno(null), STDERR_FILENO);
      std::fclose(null);
    }
  }
  ~OutputMuted() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, STDOUT_FILENO);
    dup2(err_, STDERR_FILENO);
    close(out_);
    close(err_);
  }
  OutputMuted(const OutputMuted&) = delete;
  OutputMuted& operator=(const OutputMuted&) = delete;

 private:
  int out_;
  int err_;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every cut of a document of five pages, anywhere, fails: no cut is ever taken for a
// shorter document. The one exception is a cut exactly where the first page ends, its
// fields and values whole, when the page does not say how many pages follow: that is, byte
// for byte, a file of one page whose next-directory offset points past its end, as some
// writers leave it, and it is that one page. Where the page says it is page 1 of 5, that
// cut fails too.
TEST(TiffPages, NoCutOfADocumentPassesForAShorterOne) {
  const TemporaryDirectory dir;
  for (const bool pageNumbers : {false, true}) {
    SCOPED_TRACE(pageNumbers ? "pages numbered" : "pages not numbered");
    const std::string wholePath = dir.File("whole.tif");
    const Document document = FivePageDocument(wholePath, pageNumbers);
    ASSERT_EQ(document.pageStarts.size(), 5u);
    const std::string& whole = document.bytes;
    {
      const Walked walked = Walk(wholePath);
      ASSERT_TRUE(walked.whole);
      ASSERT_EQ(walked.pages, 5);
    }
    std::vector<std::size_t> passed;
    const std::string cutPath = dir.File("cut.tif");
    {
      const OutputMuted muted;
      for (std::size_t length = 0; length < whole.size(); ++length) {
        WriteBytes(cutPath, whole.substr(0, length));
        if (Walk(cutPath).whole) passed.push_back(length);
      }
    }
    const std::uint64_t secondPage = document.pageStarts[1];
    const std::vector<std::size_t> expected =
        pageNumbers ? std::vector<std::size_t>{}
                    : std::vector<std::size_t>{static_cast<std::size_t>(secondPage)};
    EXPECT_EQ(passed, expected) << whole.size() << " bytes";
  }
}

// Pages of one strip each, as libtiff writes small pages: a page's directory link and its
// values come last, so that a cut inside the link or the values leaves every pixel of the
// page. Such a cut loses the pages after it, or the page's resolution, and fails too.
TEST(TiffPages, NoCutOfPagesOfOneStripPassesForAShorterOne) {
  const TemporaryDirectory dir;
  TiffLayout layout;
  layout.rowsPerStrip = 64;  // taller than every page
  ASSERT_TRUE(WriteTiff(dir.File("whole.tif"), FivePages(), layout));
  const std::string whole = ReadFile(dir.File("whole.tif"));
  const std::vector<std::uint64_t> pageStarts = PageStarts(dir.File("whole.tif"));
  ASSERT_EQ(pageStarts.size(), 5u);
  ASSERT_EQ(Walk(dir.File("whole.tif")).pages, 5);
  std::vector<std::size_t> passed;
  {
    const OutputMuted muted;
    for (std::size_t length = 0; length < whole.size(); ++length) {
      WriteBytes(dir.File("cut.tif"), whole.substr(0, length));
      if (Walk(dir.File("cut.tif")).whole) passed.push_back(length);
    }
  }
  EXPECT_EQ(passed, std::vector<std::size_t>{static_cast<std::size_t>(pageStarts[1])})
      << whole.size() << " bytes";
}

// A little-endian TIFF of 8-bit gray pages, a strip each, laid out as some writers lay it
// out and libtiff does not: each page's directory (and its values) first, its strip after
// it. Uncompressed; or, without byteCounts, in PackBits and with no StripByteCounts field,
// as old writers leave a page of one strip. *pageEnds gets where each page's data ends.
std::string DirectoryFirstTiff(const std::vector<GrayPicture>& pages,
                               std::vector<std::size_t>* pageEnds, bool byteCounts = true) {
  std::string bytes("II*\0\0\0\0\0", 8);
  const auto put = [&bytes](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
  };
  constexpr int kFields = 12;
  constexpr std::size_t kDirectoryBytes = 2 + 12 * kFields + 4;
  std::size_t link = 4;  // where the offset of the next directory goes
  pageEnds->clear();
  for (const GrayPicture& page : pages) {
    const std::size_t directory = bytes.size();
    put(link, static_cast<std::uint32_t>(directory), 4);
    const std::size_t values = directory + kDirectoryBytes;
    const std::size_t strip = values + 16;
    std::string data(page.pixels.begin(), page.pixels.end());
    if (!byteCounts) {
      // Literal runs of 128 bytes at the most, each after its length less one.
      std::string packed;
      for (std::size_t at = 0; at < data.size(); at += 128) {
        const std::string run = data.substr(at, 128);
        packed += static_cast<char>(run.size() - 1);
        packed += run;
      }
      data = packed;
    }
    const auto stripBytes = static_cast<std::uint32_t>(data.size());
    bytes.resize(strip + stripBytes);
    put(directory, kFields, 2);
    const std::uint32_t fields[kFields][4] = {
        // tag, type, count, value
        {256, 4, 1, static_cast<std::uint32_t>(page.width)},
        {257, 4, 1, static_cast<std::uint32_t>(page.height)},
        {258, 3, 1, 8},
        {259, 3, 1,
         static_cast<std::uint32_t>(byteCounts ? COMPRESSION_NONE : COMPRESSION_PACKBITS)},
        {262, 3, 1, PHOTOMETRIC_MINISBLACK},
        {273, 4, 1, static_cast<std::uint32_t>(strip)},
        {277, 3, 1, 1},
        {278, 4, 1, static_cast<std::uint32_t>(page.height)},
        // StripByteCounts, or in its place MinSampleValue
        {byteCounts ? 279u : 280u, 4, 1, byteCounts ? stripBytes : 0},
        {282, 5, 1, static_cast<std::uint32_t>(values)},
        {283, 5, 1, static_cast<std::uint32_t>(values + 8)},
        {296, 3, 1, RESUNIT_INCH},
    };
    for (int field = 0; field < kFields; ++field) {
      const std::size_t at = directory + 2 + 12 * static_cast<std::size_t>(field);
      put(at, fields[field][0], 2);
      put(at + 2, fields[field][1], 2);
      put(at + 4, fields[field][2], 4);
      put(at + 8, fields[field][3], fields[field][1] == 3 ? 2 : 4);
    }
    link = directory + 2 + 12 * kFields;
    for (const std::size_t rational : {values, values + 8}) {
      put(rational, 300, 4);
      put(rational + 4, 1, 4);
    }
    std::memcpy(&bytes[strip], data.data(), stripBytes);
    pageEnds->push_back(bytes.size());
  }
  return bytes;
}

// A page whose strip comes after its directory, cut inside that strip, keeps its directory
// whole: the cut is in the page's data, and fails, whether the page is the only one or the
// last. Only a cut exactly at the end of the first page passes, as above.
TEST(TiffPages, NoCutInsideAStripAfterItsDirectoryPasses) {
  const TemporaryDirectory dir;
  const std::vector<GrayPicture> five = FivePages();
  for (const std::size_t count : {std::size_t{1}, five.size()}) {
    SCOPED_TRACE(std::to_string(count) + " pages");
    const std::vector<GrayPicture> pages(five.begin(), five.begin() + static_cast<long>(count));
    std::vector<std::size_t> pageEnds;
    const std::string whole = DirectoryFirstTiff(pages, &pageEnds);
    WriteBytes(dir.File("whole.tif"), whole);
    {
      const Walked walked = Walk(dir.File("whole.tif"));
      ASSERT_TRUE(walked.whole);
      ASSERT_EQ(walked.received.pixels.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(walked.received.pixels[i] == pages[i].pixels);
      }
    }
    std::vector<std::size_t> passed;
    {
      const OutputMuted muted;
      for (std::size_t length = 0; length < whole.size(); ++length) {
        WriteBytes(dir.File("cut.tif"), whole.substr(0, length));
        if (Walk(dir.File("cut.tif")).whole) passed.push_back(length);
      }
    }
    const std::vector<std::size_t> expected =
        count > 1 ? std::vector<std::size_t>{pageEnds[0]} : std::vector<std::size_t>{};
    EXPECT_EQ(passed, expected) << whole.size() << " bytes";
  }
}

// Where a page does not give the size of its strip, libtiff takes it to reach to the end of
// the file, wherever that is: such a page says nothing of where its data ends, and its
// next-directory offset past the end is a cut, wherever the cut. (Within the last page's
// strip, nothing tells a cut from the end of that strip.)
TEST(TiffPages, NoCutBeforeTheLastDirectoryPassesWherePagesGiveNoStripSizes) {
  const TemporaryDirectory dir;
  std::vector<std::size_t> pageEnds;
  const std::vector<GrayPicture> pages = FivePages();
  const std::string whole = DirectoryFirstTiff(pages, &pageEnds, false);
  WriteBytes(dir.File("whole.tif"), whole);
  {
    const Walked walked = Walk(dir.File("whole.tif"));
    ASSERT_TRUE(walked.whole);
    ASSERT_EQ(walked.received.pixels.size(), pages.size());
    EXPECT_TRUE(walked.received.pixels[4] == pages[4].pixels);
  }
  std::vector<std::size_t> passed;
  {
    const OutputMuted muted;
    for (std::size_t length = 0; length <= pageEnds[3]; ++length) {
      WriteBytes(dir.File("cut.tif"), whole.substr(0, length));
      if (Walk(dir.File("cut.tif")).whole) passed.push_back(length);
    }
  }
  EXPECT_EQ(passed, std::vector<std::size_t>{}) << whole.size() << " bytes";
}

// Such a cut through the tool: a picture of one page fails as a damaged picture does, a
// document names the page cut short; neither leaves a result.
TEST(TiffPages, CutInsideAStripFailsTheRun) {
  const TemporaryDirectory dir;
  const std::vector<GrayPicture> five = FivePages();
  std::vector<std::size_t> pageEnds;
  const std::string one = DirectoryFirstTiff({five[0]}, &pageEnds);
  const std::string all = DirectoryFirstTiff(five, &pageEnds);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {one.substr(0, one.size() - 100),
       "lumivane: cut.tif exists but could not be decoded as TIFF, the format of its content: "
       "the file ends inside the picture's data\n"},
      {all.substr(0, all.size() - 100), "lumivane: cut.tif: page 5 of 5 cannot be decoded\n"},
  };
  for (const auto& [bytes, err] : cases) {
    SCOPED_TRACE(err);
    WriteBytes(dir.File("cut.tif"), bytes);
    const ProcessResult result = RunProcess({LUMIVANE_BINARY, "cut.tif", "7", "0.3"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "File \"cut.tif\" not found.\n");
    EXPECT_EQ(result.err, err);
    EXPECT_FALSE(FileExists(dir.File("filtered.tif")));
  }
}

// A handful of those cuts through the tool itself: each fails, names the page lost, and
// leaves no result.
TEST(TiffPages, CutDocumentFailsTheRun) {
  const TemporaryDirectory dir;
  for (const bool pageNumbers : {false, true}) {
    SCOPED_TRACE(pageNumbers ? "pages numbered" : "pages not numbered");
    const Document document = FivePageDocument(dir.File("whole.tif"), pageNumbers);
    ASSERT_EQ(document.pageStarts.size(), 5u);
    const std::string& whole = document.bytes;
    const std::uint64_t secondPage = document.pageStarts[1];
    const std::uint64_t thirdPage = document.pageStarts[2];
    struct Cut {
      std::size_t length;
      const char* lost;
    };
    std::vector<Cut> cuts = {
        {secondPage + 1, "page 2 of 2"}, {(secondPage + thirdPage) / 2, "page 2 of 2"},
        {thirdPage - 1, "page 2 of 3"},  // the second page's values cut: its directory read
        {thirdPage + 10, "page 3 of 3"}, {whole.size() - 1, "page 5 of 5"},
    };
    if (pageNumbers) cuts.push_back({secondPage, "page 2 of 2"});
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(cut.length);
      WriteBytes(dir.File("cut.tif"), whole.substr(0, cut.length));
      const ProcessResult result = RunProcess({LUMIVANE_BINARY, "cut.tif", "7", "0.3"}, dir.path());
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "File \"cut.tif\" not found.\n");
      EXPECT_EQ(result.err, std::string("lumivane: cut.tif: ") + cut.lost + " cannot be decoded\n");
      EXPECT_FALSE(FileExists(dir.File("filtered.tif")));
    }
  }
}

// Every page of a TIFF of several pages is decoded where it lies, whatever its byte order
// and whether its offsets take 4 or 8 bytes: each page's own pixels, in order.
TEST(TiffPages, EveryPageIsDecodedInEveryByteOrderAndOffsetSize) {
  const TemporaryDirectory dir;
  const std::vector<GrayPicture> pages = FivePages();
  for (const char* mode : {"wl", "wb", "w8l", "w8b"}) {
    SCOPED_TRACE(mode);
    TiffLayout layout;
    layout.mode = mode;
    ASSERT_TRUE(WriteTiff(dir.File("pages.tif"), pages, layout));
    const std::string bytes = ReadFile(dir.File("pages.tif"));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 2), mode[std::strlen(mode) - 1] == 'b' ? "MM" : "II");
    const char version = bytes[0] == 'M' ? bytes[3] : bytes[2];
    EXPECT_EQ(version, mode[1] == '8' ? 43 : 42);
    const Walked walked = Walk(dir.File("pages.tif"));
    EXPECT_TRUE(walked.whole);
    ASSERT_EQ(walked.pages, 5);
    ASSERT_EQ(walked.received.pixels.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      EXPECT_EQ(walked.received.widths[i], static_cast<unsigned>(pages[i].width));
      EXPECT_TRUE(walked.received.pixels[i] == pages[i].pixels);
    }
  }
}

}  // namespace
