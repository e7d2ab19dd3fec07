// Fuzzes the whole tool on a file: the bytes are written to a file in a private temporary
// directory, and the tool's own entry point runs on it there, in a process of its own, as
// `lumivane input 31 0.2` would. The tool decodes its input in a confined child and confines
// itself before saving, so each run needs a fresh process; a decoder that crashes or spins
// is the tool's to report (exit status 1), not a finding. A finding is the tool itself
// dying by a signal, ending with any status but 0 or 1, or a sanitizer report from it.
//
// Each run is a fresh image of this program (forked, then executed again, with
// LUMIVANE_FUZZ_TOOL=1 in its environment, which LLVMFuzzerInitialize turns into the
// tool's run before the fuzzer starts anything): the fuzzer keeps a thread of its own (the
// one that watches its memory), and a forked copy of a process with threads may inherit
// their locks held, the sanitizers' allocator locks among them, which the tool's threads
// then wait on for ever.
// The runs happen in other processes, so the fuzzer sees no coverage from them. So that it
// still keeps a corpus worth mutating, each input's format and outcome (which message the
// tool ended with) take a branch of their own here, and count as coverage. Run it under a
// time limit per input above the decoder's own budget (-timeout=60).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "tool/run.h"

namespace {

// In the environment of a fresh image that is to run the tool and nothing else.
constexpr const char kToolVariable[] = "LUMIVANE_FUZZ_TOOL";

const std::string& Directory() {
  static const std::string directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lumivane-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return directory;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// One branch for each format, so that inputs of different formats stay in the corpus. Only
// the signature is read here; decoding happens in the tool's confined child.
int NoteFormat(const std::uint8_t* data, std::size_t size) {
  FIMEMORY* memory =
      FreeImage_OpenMemory(const_cast<std::uint8_t*>(data), static_cast<DWORD>(size));
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
  FreeImage_CloseMemory(memory);
  static volatile int seen[64];
  // clang-format off
  switch (format) {
#define LUMIVANE_FORMAT_CASE(n) \
  case static_cast<FREE_IMAGE_FORMAT>(n): \
    return ++seen[n];
    LUMIVANE_FORMAT_CASE(0) LUMIVANE_FORMAT_CASE(1) LUMIVANE_FORMAT_CASE(2) LUMIVANE_FORMAT_CASE(3)
    LUMIVANE_FORMAT_CASE(4) LUMIVANE_FORMAT_CASE(5) LUMIVANE_FORMAT_CASE(6) LUMIVANE_FORMAT_CASE(7)
    LUMIVANE_FORMAT_CASE(8) LUMIVANE_FORMAT_CASE(9) LUMIVANE_FORMAT_CASE(10) LUMIVANE_FORMAT_CASE(11)
    LUMIVANE_FORMAT_CASE(12) LUMIVANE_FORMAT_CASE(13) LUMIVANE_FORMAT_CASE(14) LUMIVANE_FORMAT_CASE(15)
    LUMIVANE_FORMAT_CASE(16) LUMIVANE_FORMAT_CASE(17) LUMIVANE_FORMAT_CASE(18) LUMIVANE_FORMAT_CASE(19)
    LUMIVANE_FORMAT_CASE(20) LUMIVANE_FORMAT_CASE(21) LUMIVANE_FORMAT_CASE(22) LUMIVANE_FORMAT_CASE(23)
    LUMIVANE_FORMAT_CASE(24) LUMIVANE_FORMAT_CASE(25) LUMIVANE_FORMAT_CASE(26) LUMIVANE_FORMAT_CASE(27)
    LUMIVANE_FORMAT_CASE(28) LUMIVANE_FORMAT_CASE(29) LUMIVANE_FORMAT_CASE(30) LUMIVANE_FORMAT_CASE(31)
    LUMIVANE_FORMAT_CASE(32) LUMIVANE_FORMAT_CASE(33) LUMIVANE_FORMAT_CASE(34) LUMIVANE_FORMAT_CASE(35)
    LUMIVANE_FORMAT_CASE(36)
#undef LUMIVANE_FORMAT_CASE
    default:
      return ++seen[63];
  }
  // clang-format on
}

// One branch for each way a run can end.
int NoteOutcome(int status, const std::string& out, const std::string& err) {
  static const char* const kEndings[] = {"crashed",
                                         "aborted",
                                         "took too long",
                                         "out of memory",
                                         "forbidden",
                                         "not a picture format",
                                         "cannot be read",
                                         "more memory than there is",
                                         "bytes of input can hold",
                                         "cannot open",
                                         "page",
                                         "cannot save",
                                         "not enough memory",
                                         "Unsupported color mode.",
                                         "not found.",
                                         "***"};
  static volatile int seen[sizeof kEndings / sizeof kEndings[0] + 1];
  int taken = 0;
  for (std::size_t i = 0; i < sizeof kEndings / sizeof kEndings[0]; ++i) {
    if (err.find(kEndings[i]) != std::string::npos || out.find(kEndings[i]) != std::string::npos) {
      ++seen[i];
      ++taken;
    }
  }
  if (status == 0) ++seen[sizeof kEndings / sizeof kEndings[0]];
  return taken;
}

}  // namespace

// Before the fuzzer parses its flags or starts a thread: in a run's fresh image, the tool's
// run on the arguments, as `lumivane input 31 0.2` would.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* tool = std::getenv(kToolVariable);
  if (tool != nullptr && std::strcmp(tool, "1") == 0) {
    unsetenv(kToolVariable);
    const int status = RunLumivane(*argc, *argv);
    std::fflush(nullptr);
    _exit(status);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& directory = Directory();
  const std::string input = directory + "/input";
  const std::string errors = directory + "/errors";
  const std::string messages = directory + "/messages";
  NoteFormat(data, size);
  FILE* file = std::fopen(input.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  // All the child needs is made before the fork: between fork and exec it only opens,
  // duplicates and changes directory.
  char program[] = "lumivane";
  char name[] = "input";
  char windowSize[] = "31";
  char weight[] = "0.2";
  char* argv[] = {program, name, windowSize, weight, nullptr};
  std::vector<std::string> variables = {std::string(kToolVariable) + "=1"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, kToolVariable, std::strlen(kToolVariable)) != 0) {
      variables.emplace_back(*variable);
    }
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // What the tool prints tells how the run ended; a sanitizer's report is a finding.
    const int printed = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int report = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (printed < 0 || report < 0 || chdir(directory.c_str()) != 0) _exit(125);
    dup2(printed, STDOUT_FILENO);
    dup2(report, STDERR_FILENO);
    execve("/proc/self/exe", argv, environment.data());
    _exit(126);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) std::abort();
  }
  const std::string report = ReadWhole(errors);
  if (WIFEXITED(status)) NoteOutcome(WEXITSTATUS(status), ReadWhole(messages), report);
  unlink((directory + "/filtered.tif").c_str());
  const bool sanitizerReport = report.find("Sanitizer") != std::string::npos ||
                               report.find("runtime error") != std::string::npos;
  if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) > 1 || sanitizerReport) {
    std::fprintf(stderr, "the tool itself failed (%s %d):\n%s\n",
                 WIFSIGNALED(status) ? "signal" : "exit status",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), report.c_str());
    std::abort();
  }
  return 0;
}
