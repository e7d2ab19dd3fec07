// Times whole processes alternately, so that both see the same machine: the tool on a page
// against the I/O floor on the same page. Prints the median wall time of each, their ratio
// and each one's peak resident memory.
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
  const std::vector<std::string> floor = {argv[3], argv[4]};
  const Comparison times = RunAlternately(runs, tool, floor);
  const double toolMedian = times.firstMedianSeconds;
  const double floorMedian = times.secondMedianSeconds;
  const long toolPeak = times.firstPeakKilobytes;
  const long floorPeak = times.secondPeakKilobytes;
  std::printf("runs each: %d, alternating\n", runs);
  std::printf("lumivane %s %s %s: median %.1f ms, peak RSS %.1f MB\n", tool[1].c_str(),
              tool[2].c_str(), tool[3].c_str(), toolMedian * 1e3, static_cast<double>(toolPeak) / 1024.0);
  std::printf("I/O floor (load, global threshold, save): median %.1f ms, peak RSS %.1f MB\n",
              floorMedian * 1e3, static_cast<double>(floorPeak) / 1024.0);
  std::printf("ratio lumivane / floor: %.3f\n", toolMedian / floorMedian);
  return 0;
}
