// Times whole processes alternately, so that all see the same machine: the tool on a page
// against the I/O floor on the same page (the codecs alone and the process's start; the
// floor saves the tool's own result, whose bits it takes from a file made before the clock
// starts), and, where one is given, an earlier build of the tool beside them. Prints the
// median wall time of each, their ratios and each one's peak resident memory. Runs in the
// current directory.
// Usage: end_to_end <runs> <lumivane> <io_floor> <page> [size weight [<earlier lumivane>]]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_timing.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7 && argc != 8) {
    std::fputs(
        "usage: end_to_end <runs> <lumivane> <io_floor> <page> [size weight [<earlier "
        "lumivane>]]\n",
        stderr);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string size = argc >= 7 ? argv[5] : "31";
  const std::string weight = argc >= 7 ? argv[6] : "0.2";
  const std::vector<std::string> tool = {argv[2], argv[4], size, weight};
  const std::vector<std::string> floor = {argv[3], argv[4], "floor.bits"};
  std::vector<std::vector<std::string>> commands = {tool, floor};
  if (argc == 8) commands.push_back({argv[7], argv[4], size, weight});
  // The floor's bits are the tool's own result, made before the clock starts.
  RunProcessOnce(tool);
  RunProcessOnce({argv[3], "--bits", "filtered.tif", "floor.bits"});
  const std::vector<Timed> times = RunEachAlternately(runs, commands);
  const double floorMedian = times[1].medianSeconds;
  std::printf("runs each: %d, alternating\n", runs);
  std::printf("lumivane %s %s %s: median %.1f ms, peak RSS %.1f MB\n", argv[4], size.c_str(),
              weight.c_str(), times[0].medianSeconds * 1e3,
              static_cast<double>(times[0].peakKilobytes) / 1024.0);
  std::printf(
      "floor (start, load, save of the same one-bit picture): median %.1f ms, peak RSS %.1f MB\n",
      floorMedian * 1e3, static_cast<double>(times[1].peakKilobytes) / 1024.0);
  std::printf("ratio lumivane / floor: %.3f\n", times[0].medianSeconds / floorMedian);
  if (argc == 8) {
    std::printf("earlier lumivane: median %.1f ms, peak RSS %.1f MB\n",
                times[2].medianSeconds * 1e3, static_cast<double>(times[2].peakKilobytes) / 1024.0);
    std::printf("ratio earlier / floor: %.3f\n", times[2].medianSeconds / floorMedian);
    std::printf("ratio lumivane / earlier: %.3f\n",
                times[0].medianSeconds / times[2].medianSeconds);
  }
  return 0;
}
