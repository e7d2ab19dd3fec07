// The tool's peak resident memory on a TIFF of one page against the same page repeated
// many times: page by page, the figure stays that of one page. Each input is the same
// synthetic A4 page at 300 dots per inch, stored deflated; the result is written in the
// current directory.
// Usage: pages_memory <lumivane> [page counts...]   (default: 1 200)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "synthetic_page.h"

namespace {

// The page's deflated strip, made once: every page of every input is a copy of it.
struct EncodedPage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> strip;
};

// Fields belong to a single TIFF directory, so WritePages calls this again for each page it adds.
void SetFields(TIFF* tiff, const EncodedPage& page) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // The whole page is one strip, which lets EncodePage take strip 0 as the complete compressed
  // page.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.height);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0);
}

EncodedPage EncodePage(const std::string& path) {
  FIBITMAP* picture = MakeSyntheticPage(300, true);
  EncodedPage page{FreeImage_GetWidth(picture), FreeImage_GetHeight(picture), {}};
  TIFF* out = TIFFOpen(path.c_str(), "w");
  SetFields(out, page);
  for (unsigned row = 0; row < page.height; ++row) {
    // FreeImage counts scanlines from the bottom and TIFF rows run from the top, so row 0 is taken
    // from scanline height - 1.
    TIFFWriteScanline(out, FreeImage_GetScanLine(picture, static_cast<int>(page.height - 1 - row)),
                      row, 0);
  }
  TIFFClose(out);
  FreeImage_Unload(picture);
  // The compressed bytes are fetched by reopening the finished file, since closing it is what
  // completes the strip and its directory.
  TIFF* in = TIFFOpen(path.c_str(), "r");
  page.strip.resize(static_cast<std::size_t>(TIFFRawStripSize(in, 0)));
  TIFFReadRawStrip(in, 0, page.strip.data(), static_cast<tmsize_t>(page.strip.size()));
  TIFFClose(in);
  return page;
}

void WritePages(const std::string& path, const EncodedPage& page, int count) {
  // Mode w8 writes BigTIFF, whose 64-bit offsets let a file of many pages pass 4 GB; a single page
  // stays classic TIFF.
  TIFF* out = TIFFOpen(path.c_str(), count > 1 ? "w8" : "w");
  for (int i = 0; i < count; ++i) {
    SetFields(out, page);
    // The raw call stores the bytes as they are, without compressing again. They fit only because
    // SetFields declares the same size, depth and compression as when EncodePage made them.
    TIFFWriteRawStrip(out, 0, const_cast<unsigned char*>(page.strip.data()),
                      static_cast<tmsize_t>(page.strip.size()));
    // Ends this page's directory, so the next round's fields start a new page instead of altering
    // this one.
    TIFFWriteDirectory(out);
  }
  TIFFClose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: pages_memory <lumivane> [page counts...]\n", stderr);
    return 2;
  }
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 200};
  // Encoded once, before any child is started, so neither drawing nor compressing the page counts
  // in the times below.
  const EncodedPage page = EncodePage("pages-one.tif");
  std::printf("page: %u by %u pixels, 8 bits (%.1f MB decoded, %.1f MB deflated)\n", page.width,
              page.height, page.width * static_cast<double>(page.height) / 1048576.0,
              static_cast<double>(page.strip.size()) / 1048576.0);
  std::printf("%8s %12s %14s %12s %10s\n", "pages", "input MB", "result MB", "peak RSS MB",
              "seconds");
  for (int count : counts) {
    const std::string input = "pages-" + std::to_string(count) + ".tif";
    WritePages(input, page, count);
    // The clock starts after the input is written and covers the fork, the program's run and the
    // wait for its end.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execl(argv[1], argv[1], input.c_str(), "31", "0.2", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
      // unflushed, so the table's pending lines are not printed twice, and 127 makes the parent
      // report a failure.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 hands back the usage of this one child, so the peak of an earlier, larger page count
    // cannot leak into this row.
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "lumivane failed on %d pages\n", count);
      return 1;
    }
    struct stat in {
    }, out{};
    stat(input.c_str(), &in);
    stat("filtered.tif", &out);
    // ru_maxrss counts kilobytes on Linux, hence 1024 here where the file sizes, in bytes, are
    // divided by 1048576.
    std::printf("%8d %12.1f %14.1f %12.1f %10.2f\n", count,
                static_cast<double>(in.st_size) / 1048576.0,
                static_cast<double>(out.st_size) / 1048576.0,
                static_cast<double>(usage.ru_maxrss) / 1024.0, seconds);
    // Each input goes before the next is written, so the disk holds one of them at a time.
    unlink(input.c_str());
  }
  unlink("pages-one.tif");
  return 0;
}
