#include "process_timing.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

ProcessSample RunProcessOnce(const std::vector<std::string>& args) {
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

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

Comparison RunAlternately(int runs, const std::vector<std::string>& first,
                          const std::vector<std::string>& second) {
  std::vector<double> firstTimes;
  std::vector<double> secondTimes;
  Comparison comparison{0, 0, 0, 0};
  RunProcessOnce(first);  // warm the page cache for both
  RunProcessOnce(second);
  for (int i = 0; i < runs; ++i) {
    const ProcessSample a = RunProcessOnce(first);
    const ProcessSample b = RunProcessOnce(second);
    firstTimes.push_back(a.seconds);
    secondTimes.push_back(b.seconds);
    comparison.firstPeakKilobytes = std::max(comparison.firstPeakKilobytes, a.peakKilobytes);
    comparison.secondPeakKilobytes = std::max(comparison.secondPeakKilobytes, b.peakKilobytes);
  }
  comparison.firstMedianSeconds = Median(firstTimes);
  comparison.secondMedianSeconds = Median(secondTimes);
  return comparison;
}
