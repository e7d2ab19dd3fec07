// The decoder's processor-time budget against the largest real pictures: each picture is
// made here, written in its format, and decoded by the tool; the tool's whole run (decoder
// included) must stay well inside the budget that the decoder alone gets.
// Usage: decode_budget <lumivane> [side of the largest pictures, 40000 by default]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Case {
  const char* name;
  FREE_IMAGE_FORMAT format;
  int flags;
  int width, height;
  bool blank;
  bool oneBit;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: decode_budget <lumivane> [side]\n", stderr);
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
