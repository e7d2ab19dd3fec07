// Binarizes a 40000 by 40000 picture made in memory (1.6 GB of 8-bit input) and reports
// the peak resident memory and the allocator's peak beyond the input and the output.
// Usage: huge_picture [side]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allocation_tracker.h"
#include "binarization/binarization.h"

// Fills the input first, takes a memory baseline, runs the binarizer once under a steady clock,
// then derives its working memory by subtracting from the allocator's peak. The order matters, as
// the baseline must already hold the input.
int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 40000;
  BitmapPtr input(FreeImage_Allocate(side, side, 8));
  if (!input) {
    std::fprintf(stderr, "cannot allocate the %d by %d input\n", side, side);
    return 1;
  }
  // Writing the pixels also makes the input resident. The values form blocks 7 wide and 11 high
  // and wrap at 256: at x = 35, y = 0 the sum is 5 * 37 + 90 = 275, stored as 19.
  for (int y = 0; y < side; ++y) {
    BYTE* row = FreeImage_GetScanLine(input.get(), y);
    for (int x = 0; x < side; ++x) row[x] = static_cast<BYTE>(((x / 7) ^ (y / 11)) * 37 + 90);
  }
  const double inputMegabytes = static_cast<double>(FreeImage_GetDIBSize(input.get())) / 1048576.0;
  ResetAllocationPeak();
  const std::size_t before = AllocatedBytes();
  const auto start = std::chrono::steady_clock::now();
  BitmapPtr output(BinarizeSauvola(input.get(), 31, 0.2));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!output) {
    std::fputs("binarization failed\n", stderr);
    return 1;
  }
  const double outputMegabytes =
      static_cast<double>(FreeImage_GetDIBSize(output.get())) / 1048576.0;
  // The output is allocated after the baseline, so it is part of the peak and is taken off here.
  const double workMegabytes =
      static_cast<double>(AllocationPeak() - before) / 1048576.0 - outputMegabytes;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d by %d: %.2f s, %.2f ns per pixel\n", side, side, seconds,
              seconds * 1e9 / (static_cast<double>(side) * side));
  std::printf("input %.1f MB, output %.1f MB, working memory %.3f MB\n", inputMegabytes,
              outputMegabytes, workMegabytes);
  // Linux gives ru_maxrss in kilobytes. The remainder also holds the program and its libraries.
  std::printf("peak resident %.1f MB, beyond input and output %.1f MB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(usage.ru_maxrss) / 1024.0 - inputMegabytes - outputMegabytes);
  return 0;
}
