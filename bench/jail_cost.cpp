// The cost of decoding in a jail: the whole tool on a page, decoding in its confined child
// process, against the same tool built to decode in its own process, run alternately so
// that both see the same machine. Prints the median wall time of each, their ratio and each
// one's peak resident memory (of the tool and its decoder, whichever is larger).
// Usage: jail_cost <runs> <lumivane> <lumivane decoding in process> <page> [size weight]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_timing.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fputs(
        "usage: jail_cost <runs> <lumivane> <lumivane decoding in process> <page> [size weight]\n",
        stderr);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string size = argc == 7 ? argv[5] : "31";
  const std::string weight = argc == 7 ? argv[6] : "0.2";
  const std::vector<std::string> jailed = {argv[2], argv[4], size, weight};
  const std::vector<std::string> inProcess = {argv[3], argv[4], size, weight};
  const Comparison times = RunAlternately(runs, jailed, inProcess);
  std::printf("runs each: %d, alternating\n", runs);
  std::printf("decoder in a jail:  median %.1f ms, peak RSS %.1f MB\n",
              times.firstMedianSeconds * 1e3,
              static_cast<double>(times.firstPeakKilobytes) / 1024.0);
  std::printf("decoder in process: median %.1f ms, peak RSS %.1f MB\n",
              times.secondMedianSeconds * 1e3,
              static_cast<double>(times.secondPeakKilobytes) / 1024.0);
  std::printf("ratio jail / in process: %.3f\n",
              times.firstMedianSeconds / times.secondMedianSeconds);
  return 0;
}
