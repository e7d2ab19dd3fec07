#ifndef LUMIVANE_BENCH_PROCESS_TIMING_H
#define LUMIVANE_BENCH_PROCESS_TIMING_H

#include <string>
#include <vector>

// One run of a whole process: its wall time and the peak resident memory of it and of the
// processes it waited for.
struct ProcessSample {
  double seconds;
  long peakKilobytes;
};

// Runs args (program first) to its end; exits the benchmark when it fails.
ProcessSample RunProcessOnce(const std::vector<std::string>& args);

// Runs first and second runs times each, alternately (after one warming run of each), so that
// both see the same machine.
struct Comparison {
  double firstMedianSeconds;
  double secondMedianSeconds;
  long firstPeakKilobytes;
  long secondPeakKilobytes;
};
Comparison RunAlternately(int runs, const std::vector<std::string>& first,
                          const std::vector<std::string>& second);

// The same for any number of commands, run one after the other in each of runs rounds.
struct Timed {
  double medianSeconds;
  long peakKilobytes;
};
std::vector<Timed> RunEachAlternately(int runs,
                                      const std::vector<std::vector<std::string>>& commands);

#endif
