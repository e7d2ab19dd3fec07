// The tool decodes its input in a confined process of its own. What it then says and writes
// must be what decoding in its own process gives, for every input: the same standard output,
// exit status and result. The only differences allowed are the jail's purpose: an input that
// crashes or spins the decoder fails cleanly instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/corpus.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

// Each decode gets this much processor time at most, the tool's own floor being 10 s: no
// input of the corpus comes near it when both sides behave.
constexpr rlim_t kProcessorSeconds = 30;

struct Outcome {
  ProcessResult process;
  bool wrote = false;
  std::string result;  // the bytes of filtered.tif
};

Outcome RunTool(const char* program, const std::string& input, const ProcessLimits& limits) {
  const TemporaryDirectory work;
  Outcome outcome;
  outcome.process = RunProcess({program, input, "9", "0.3"}, work.path(), limits);
  outcome.wrote = FileExists(work.File("filtered.tif"));
  if (outcome.wrote) outcome.result = ReadFile(work.File("filtered.tif"));
  return outcome;
}

std::string Describe(const Outcome& outcome) {
  std::ostringstream text;
  text << "status " << outcome.process.status << " signal " << outcome.process.signal << ", "
       << (outcome.wrote ? std::to_string(outcome.result.size()) + " bytes written"
                         : std::string("nothing written"))
       << ", stdout \"" << outcome.process.out << "\", stderr \"" << outcome.process.err << "\"";
  return text.str();
}

// Empty when the jailed run is what the run in one process allows; else what differs.
std::string Difference(const Outcome& jailed, const Outcome& alone) {
  if (alone.process.signal != 0) {
    // A decoder that crashes or runs out of time: the jailed tool fails cleanly.
    if (jailed.process.status == 1 && !jailed.wrote) return std::string();
    return "the decoder's end is not a clean failure";
  }
  if (jailed.process.out != alone.process.out) return "standard output differs";
  if (jailed.process.status != alone.process.status) return "exit status differs";
  if (jailed.wrote != alone.wrote || jailed.result != alone.result) return "the result differs";
  return std::string();
}

bool Same(const Outcome& one, const Outcome& other) {
  return one.process.out == other.process.out && one.process.status == other.process.status &&
         one.process.signal == other.process.signal && one.wrote == other.wrote &&
         one.result == other.result;
}

// Whether the decode of input rests on memory the library never wrote, so that no run says
// what a decode gives: the library's PSD loader goes on from header fields that a short read
// left as they were on its stack, its TARGA loader reads past a buffer of no bytes. Running
// the program on input again gives other outcomes, or memcheck (where there is one, and the
// build is not a sanitizer's) finds the library reading such memory.
bool Undetermined(const char* program, const std::string& input, const ProcessLimits& limits,
                  const Outcome& first) {
  for (int run = 0; run < 4; ++run) {
    if (!Same(RunTool(program, input, limits), first)) return true;
  }
  if (std::string(LUMIVANE_VALGRIND).empty()) return false;
  const TemporaryDirectory work;
  const ProcessResult checked =
      RunProcess({LUMIVANE_VALGRIND, "-q", "--vgdb=no", "--error-exitcode=99", "--leak-check=no",
                  program, input, "9", "0.3"},
                 work.path(), limits);
  const bool unwritten =
      checked.err.find("Conditional jump or move depends on uninitialised value") !=
          std::string::npos ||
      checked.err.find("Invalid read") != std::string::npos;
  return checked.status == 99 && unwritten && checked.err.find("libfreeimage") != std::string::npos;
}

class Parity : public testing::Test {
 protected:
  // Runs both tools on every input, six at a time, and lists every difference; undetermined
  // inputs are listed there apart.
  std::vector<std::string> Differences(const std::vector<CorpusInput>& corpus,
                                       const ProcessLimits& limits,
                                       std::vector<std::string>* undetermined) {
    const TemporaryDirectory inputs;
    for (const CorpusInput& input : corpus) {
      std::ofstream(inputs.File(input.name), std::ios::binary) << input.bytes;
    }
    std::vector<std::string> found;
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 6; ++worker) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < corpus.size(); i = next++) {
          const std::string path = inputs.File(corpus[i].name);
          const Outcome jailed = RunTool(LUMIVANE_BINARY, path, limits);
          const Outcome alone = RunTool(LUMIVANE_IN_PROCESS, path, limits);
          const std::string difference = Difference(jailed, alone);
          if (difference.empty()) continue;
          if (Undetermined(LUMIVANE_IN_PROCESS, path, limits, alone) ||
              Undetermined(LUMIVANE_BINARY, path, limits, jailed)) {
            const std::lock_guard<std::mutex> held(lock);
            undetermined->push_back(corpus[i].name);
            continue;
          }
          const std::lock_guard<std::mutex> held(lock);
          found.push_back(corpus[i].name + ": " + difference + "\n  jailed: " + Describe(jailed) +
                          "\n  alone:  " + Describe(alone));
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    std::sort(found.begin(), found.end());
    std::sort(undetermined->begin(), undetermined->end());
    return found;
  }

  static std::string Listed(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
};

TEST_F(Parity, EveryInputGivesWhatADecodeInTheToolsOwnProcessGives) {
  const std::vector<CorpusInput> corpus = MakeParityCorpus();
  std::map<std::string, int> formats;
  for (const CorpusInput& input : corpus) ++formats[input.name.substr(input.name.rfind('.') + 1)];
  ASSERT_GE(formats.size(), 15u) << "the library writes fewer formats than expected";
  std::printf("%zu inputs in %zu formats:", corpus.size(), formats.size());
  for (const auto& [format, count] : formats) std::printf(" %s %d", format.c_str(), count);
  std::printf("\n");
  ProcessLimits limits;
  limits.cpuSeconds = kProcessorSeconds;
  // Decoders that count the processors the first time they start threads do so here.
  limits.environment = {{"OPJ_NUM_THREADS", "16"},
                        // Leaks are the other tests' to find; the check at each exit of a
                        // sanitized build would double the test's time.
                        {"ASAN_OPTIONS", "detect_leaks=0"}};
  std::vector<std::string> undetermined;
  const std::vector<std::string> differences = Differences(corpus, limits, &undetermined);
  std::printf("%zu inputs decode from memory the library never wrote:", undetermined.size());
  for (const std::string& name : undetermined) std::printf(" %s", name.c_str());
  std::printf("\n");
  // A few of the library's faults, not the jail's, and not a place for faults to hide.
  EXPECT_LE(undetermined.size(), corpus.size() / 20);
  EXPECT_TRUE(differences.empty())
      << differences.size() << " of " << corpus.size() << " inputs differ:\n"
      << Listed(differences);
}

}  // namespace
