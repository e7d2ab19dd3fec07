// Times whole processes alternately, so that both see the same machine: the tool on a page
// against the I/O floor on the same page (the codecs alone and the process's start; the
// floor saves the tool's own result, whose bits it takes from a file made before the clock
// starts). Prints the median wall time of each, their ratio and each one's peak resident
// memory. Runs in the current directory.
// Usage: end_to_end <runs> <lumivane> <io_floor> <page> [size weight]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
  double seconds;
  long peakKilobytes;
};

Sample RunOnce(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fputs("usage: end_to_end <runs> <lumivane> <io_floor> <page> [size weight]\n", stderr);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::vector<std::string> tool = {argv[2], argv[4], argc == 7 ? argv[5] : "31",
                                         argc == 7 ? argv[6] : "0.2"};
  const std::vector<std::string> floor = {argv[3], argv[4], "floor.bits"};
  std::vector<double> toolTimes;
  std::vector<double> floorTimes;
  long toolPeak = 0;
  long floorPeak = 0;
  RunOnce(tool);  // warm the page cache for both, and make the floor's bits
  RunOnce({argv[3], "--bits", "filtered.tif", "floor.bits"});
  RunOnce(floor);
  for (int i = 0; i < runs; ++i) {
    const Sample t = RunOnce(tool);
    const Sample f = RunOnce(floor);
    toolTimes.push_back(t.seconds);
    floorTimes.push_back(f.seconds);
    toolPeak = std::max(toolPeak, t.peakKilobytes);
    floorPeak = std::max(floorPeak, f.peakKilobytes);
  }
  const double toolMedian = Median(toolTimes);
  const double floorMedian = Median(floorTimes);
  std::printf("runs each: %d, alternating\n", runs);
  std::printf("lumivane %s %s %s: median %.1f ms, peak RSS %.1f MB\n", tool[1].c_str(),
              tool[2].c_str(), tool[3].c_str(), toolMedian * 1e3, static_cast<double>(toolPeak) / 1024.0);
  std::printf("floor (start, load, save of the same one-bit picture): median %.1f ms, peak RSS %.1f MB\n",
              floorMedian * 1e3, static_cast<double>(floorPeak) / 1024.0);
  std::printf("ratio lumivane / floor: %.3f\n", toolMedian / floorMedian);
  return 0;
}
