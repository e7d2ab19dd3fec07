/*
 * Times whole programs as child processes, from just before the fork until the child has been
 * waited for. The commands take turns within each round, so a slow spell of the machine falls on
 * all of them, and each ends up with its median time and its highest memory peak. A child that
 * fails ends the benchmark, so no partial figures are returned.
 */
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
  // The pointers borrow the strings of args, which must outlive the call; execv takes them as
  // non-const but does not write to them.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Only a failed execv gets here; the parent sees 127 and stops.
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
  // An even count takes the upper of the two middle values: of four, the third. The list must not
  // be empty, so runs has to be at least 1.
  return values[values.size() / 2];
}

}  // namespace

std::vector<Timed> RunEachAlternately(int runs,
                                      const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::vector<double>> times(commands.size());
  std::vector<Timed> timed(commands.size(), Timed{0, 0});
  // These samples are dropped, so they enter neither the median nor the peak.
  for (const auto& command : commands) RunProcessOnce(command);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const ProcessSample sample = RunProcessOnce(commands[c]);
      times[c].push_back(sample.seconds);
      timed[c].peakKilobytes = std::max(timed[c].peakKilobytes, sample.peakKilobytes);
    }
  }
  for (std::size_t c = 0; c < commands.size(); ++c) timed[c].medianSeconds = Median(times[c]);
  return timed;
}

Comparison RunAlternately(int runs, const std::vector<std::string>& first,
                          const std::vector<std::string>& second) {
  const std::vector<Timed> timed = RunEachAlternately(runs, {first, second});
  return {timed[0].medianSeconds, timed[1].medianSeconds, timed[0].peakKilobytes,
          timed[1].peakKilobytes};
}
