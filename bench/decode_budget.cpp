// The decoder's budgets against the largest real pictures, each made here and written in its
// format. Processor time: each is decoded by the tool, whose whole run (decoder included) must
// stay well inside the budget that the decoder alone gets. Memory (--memory): each is decoded
// in a process of its own, its peaks set against the bytes its header claims.
// Usage: decode_budget <lumivane> [side of the largest pictures, 40000 by default]
//        decode_budget --memory [side of the largest pictures, 20000 by default]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "binarization/binarization.h"
#include "jail/budget.h"

namespace {

BitmapPtr MakePage(int width, int height, bool blank) {
  BitmapPtr page(FreeImage_Allocate(width, height, 8));
  if (!page) return page;
  RGBQUAD* palette = FreeImage_GetPalette(page.get());
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(page.get(), y);
    for (int x = 0; x < width; ++x) {
      // Text-like strokes on paper with a little grain, or paper alone.
      const bool ink = !blank && (x / 3) % 17 < 3 && (y / 40) % 3 != 0 && (x * 7 + y * 13) % 11 < 6;
      row[x] = blank ? 255 : static_cast<BYTE>(ink ? 40 + (x * y) % 23 : 225 + (x ^ y) % 23);
    }
  }
  FreeImage_SetDotsPerMeterX(page.get(), 23622);
  FreeImage_SetDotsPerMeterY(page.get(), 23622);
  return page;
}

// The processor time of one run of the tool on input, in seconds; its wall time and the
// peak resident memory of the tool or its decoder, whichever is larger.
double RunTool(const std::string& tool, const std::string& input, double* wall,
               long* peakKilobytes) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    execl(tool.c_str(), tool.c_str(), input.c_str(), "31", "0.2", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *peakKilobytes = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    std::fprintf(stderr, "%s: the run failed\n", input.c_str());
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmPeak or VmHWM of this process, in kilobytes.
long StatusKilobytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return 0;
}

struct Peak {
  long addressKilobytes = 0;
  long residentKilobytes = 0;
};

// Decodes name in a child process; what the decode added to its peaks.
bool DecodeAlone(FREE_IMAGE_FORMAT format, const char* name, Peak* peak) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    Peak added;
    const long address = StatusKilobytes("VmPeak:");
    const long resident = StatusKilobytes("VmHWM:");
    FIBITMAP* picture = FreeImage_Load(format, name, 0);
    added.addressKilobytes = StatusKilobytes("VmPeak:") - address;
    added.residentKilobytes = StatusKilobytes("VmHWM:") - resident;
    const bool loaded = picture != nullptr;
    if (write(ends[1], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) _exit(2);
    _exit(loaded ? 0 : 1);
  }
  close(ends[1]);
  const bool got = read(ends[0], peak, sizeof *peak) == static_cast<ssize_t>(sizeof *peak);
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct MemoryCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  int flags;
  int width, height;
  bool blank;
  int bitsPerPixel;  // of the picture written: 8, 1 (thresholded) or 24 (colour)
};

struct Case {
  const char* name;
  FREE_IMAGE_FORMAT format;
  int flags;
  int width, height;
  bool blank;
  bool oneBit;
};

// The decoders' memory against what the header claims: each picture decoded by FreeImage in
// a process of its own, as the tool's decoder decodes it; the peak address space and resident
// memory that the decode added, set against the claimed picture's bytes (scan lines padded to
// 32 bits). The decoder's memory limit comes from these.
int MeasureMemory(int side) {
  char pattern[] = "/tmp/lumivane-memory-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) return 1;
  // A3 at 600 dpi in every format that gives a claim, and the largest pages in the common ones.
  constexpr int kA3Width = 7016, kA3Height = 9921;
  const MemoryCase cases[] = {
      {"page.png", FIF_PNG, 0, side, side, false, 8},
      {"page-lzw.tif", FIF_TIFF, TIFF_LZW, side, side, false, 8},
      {"blank-g4.tif", FIF_TIFF, TIFF_CCITTFAX4, side, side, true, 1},
      {"a3.png", FIF_PNG, 0, kA3Width, kA3Height, false, 8},
      {"a3-colour.png", FIF_PNG, 0, kA3Width, kA3Height, false, 24},
      {"a3.tif", FIF_TIFF, TIFF_NONE, kA3Width, kA3Height, false, 8},
      {"a3-colour-lzw.tif", FIF_TIFF, TIFF_LZW, kA3Width, kA3Height, false, 24},
      {"a3.jpg", FIF_JPEG, 0, kA3Width, kA3Height, false, 8},
      {"a3-colour.jpg", FIF_JPEG, 0, kA3Width, kA3Height, false, 24},
      {"a3.bmp", FIF_BMP, 0, kA3Width, kA3Height, false, 8},
      {"a3.pgm", FIF_PGMRAW, 0, kA3Width, kA3Height, false, 8},
      {"a3.tga", FIF_TARGA, 0, kA3Width, kA3Height, false, 8},
      {"a3-rle.tga", FIF_TARGA, TARGA_SAVE_RLE, kA3Width, kA3Height, false, 8},
      {"a3-colour.psd", FIF_PSD, 0, kA3Width, kA3Height, false, 24},
      {"a3.webp", FIF_WEBP, 0, kA3Width, kA3Height, false, 24},
  };
  std::printf("%-18s %12s %11s %10s %10s %8s %8s\n", "picture", "bytes", "claimed MB", "space MB",
              "resident MB", "space/c", "res/c");
  for (const MemoryCase& c : cases) {
    {
      BitmapPtr page = MakePage(c.width, c.height, c.blank);
      if (page && c.bitsPerPixel == 1) page.reset(FreeImage_Threshold(page.get(), 128));
      if (page && c.bitsPerPixel == 24) page.reset(FreeImage_ConvertTo24Bits(page.get()));
      if (!page || !FreeImage_Save(c.format, page.get(), c.name, c.flags)) {
        std::fprintf(stderr, "%s: cannot be made\n", c.name);
        continue;
      }
    }
    FILE* file = std::fopen(c.name, "rb");
    std::fseek(file, 0, SEEK_END);
    const long bytes = std::ftell(file);
    std::fclose(file);
    // The claim as the tool reads it: the header alone.
    FIBITMAP* header = FreeImage_Load(c.format, c.name, FIF_LOAD_NOPIXELS);
    double claimed = 0;
    if (header != nullptr) {
      const double line = static_cast<double>(FreeImage_GetLine(header) + 3) / 4 * 4;
      claimed = static_cast<double>(static_cast<long>(line)) * FreeImage_GetHeight(header);
      FreeImage_Unload(header);
    }
    Peak peak;
    if (!DecodeAlone(c.format, c.name, &peak)) std::fprintf(stderr, "%s: not decoded\n", c.name);
    const double space = static_cast<double>(peak.addressKilobytes) * 1024;
    const double resident = static_cast<double>(peak.residentKilobytes) * 1024;
    std::printf("%-18s %12ld %11.1f %10.1f %10.1f %8.2f %8.2f\n", c.name, bytes, claimed / 1048576,
                space / 1048576, resident / 1048576, claimed > 0 ? space / claimed : 0,
                claimed > 0 ? resident / claimed : 0);
    std::fflush(stdout);
    std::remove(c.name);
  }
  rmdir(pattern);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    return MeasureMemory(argc > 2 ? std::atoi(argv[2]) : 20000);
  }
  if (argc < 2) {
    std::fputs("usage: decode_budget <lumivane> [side] | --memory [side]\n", stderr);
    return 2;
  }
  char* resolved = realpath(argv[1], nullptr);
  const std::string tool = resolved != nullptr ? resolved : argv[1];
  std::free(resolved);
  const int side = argc > 2 ? std::atoi(argv[2]) : 40000;
  char pattern[] = "/tmp/lumivane-budget-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) return 1;
  const Case cases[] = {
      {"page.png", FIF_PNG, 0, side, side, false, false},
      {"blank.png", FIF_PNG, PNG_Z_BEST_COMPRESSION, side, side, true, false},
      {"a4-600dpi.tif", FIF_TIFF, TIFF_LZW, 4960, 7016, false, false},
      {"a4-600dpi-g4.tif", FIF_TIFF, TIFF_CCITTFAX4, 4960, 7016, false, true},
      {"blank-g4.tif", FIF_TIFF, TIFF_CCITTFAX4, side, side, true, true},
      {"blank.gif", FIF_GIF, 0, side / 4, side / 4, true, false},
      {"a4-600dpi.j2k", FIF_J2K, 0, 4960, 7016, false, false},
      {"blank.j2k", FIF_J2K, 512, 4960, 7016, true, false},
  };
  std::printf("%-18s %12s %14s %8s %8s %8s %7s %9s\n", "picture", "bytes", "pixels", "run s",
              "cpu s", "budget s", "used", "peak MB");
  for (const Case& c : cases) {
    {
      BitmapPtr page = MakePage(c.width, c.height, c.blank);
      if (c.oneBit && page) page.reset(FreeImage_Threshold(page.get(), 128));
      if (!page || !FreeImage_Save(c.format, page.get(), c.name, c.flags)) {
        std::fprintf(stderr, "%s: cannot be made\n", c.name);
        continue;
      }
    }
    FILE* file = std::fopen(c.name, "rb");
    std::fseek(file, 0, SEEK_END);
    const auto bytes = static_cast<std::uint64_t>(std::ftell(file));
    std::fclose(file);
    const double pixels = static_cast<double>(c.width) * c.height;
    const double budget =
        DecodeBudgetSeconds(bytes, FreeImage_FIFSupportsNoPixels(c.format) ? pixels : -1);
    double wall = 0;
    long peak = 0;
    const double cpu = RunTool(tool, c.name, &wall, &peak);
    std::printf("%-18s %12llu %14.0f %8.2f %8.2f %8.1f %6.1f%% %9.1f\n", c.name,
                static_cast<unsigned long long>(bytes), pixels, wall, cpu, budget,
                100 * cpu / budget, static_cast<double>(peak) / 1024.0);
    std::fflush(stdout);
    std::remove(c.name);
    std::remove("filtered.tif");
  }
  rmdir(pattern);
  return 0;
}
