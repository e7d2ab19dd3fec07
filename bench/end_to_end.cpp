// Times whole processes alternately, so that both see the same machine: the tool on a page
// against the I/O floor on the same page (the codecs alone and the process's start; the
// floor saves the tool's own result, whose bits it takes from a file made before the clock
// starts). Prints the median wall time of each, their ratio and each one's peak resident
// memory. Runs in the current directory.
// Usage: end_to_end <runs> <lumivane> <io_floor> <page> [size weight]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_timing.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fputs("usage: end_to_end <runs> <lumivane> <io_floor> <page> [size weight]\n", stderr);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::vector<std::string> tool = {argv[2], argv[4], argc == 7 ? argv[5] : "31",
                                         argc == 7 ? argv[6] : "0.2"};
  const std::vector<std::string> floor = {argv[3], argv[4], "floor.bits"};
  // The floor's bits are the tool's own result, made before the clock starts.
  RunProcessOnce(tool);
  RunProcessOnce({argv[3], "--bits", "filtered.tif", "floor.bits"});
  const Comparison times = RunAlternately(runs, tool, floor);
  const double toolMedian = times.firstMedianSeconds;
  const double floorMedian = times.secondMedianSeconds;
  const long toolPeak = times.firstPeakKilobytes;
  const long floorPeak = times.secondPeakKilobytes;
  std::printf("runs each: %d, alternating\n", runs);
  std::printf("lumivane %s %s %s: median %.1f ms, peak RSS %.1f MB\n", tool[1].c_str(),
              tool[2].c_str(), tool[3].c_str(), toolMedian * 1e3,
              static_cast<double>(toolPeak) / 1024.0);
  std::printf(
      "floor (start, load, save of the same one-bit picture): median %.1f ms, peak RSS %.1f MB\n",
      floorMedian * 1e3, static_cast<double>(floorPeak) / 1024.0);
  std::printf("ratio lumivane / floor: %.3f\n", toolMedian / floorMedian);
  return 0;
}
