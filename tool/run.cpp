#include "tool/run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "binarization/bands.h"
#include "binarization/binarization.h"
#include "binarization/sauvola_kernel.h"
#include "imaging/diagnostics.h"
#include "imaging/library_messages.h"
#include "input/document.h"
#include "jail/client.h"
#include "output/g4_strip.h"
#include "output/replacement.h"
#include "output/tiff_result.h"
#include "system/machine.h"
#include "tool/command_line.h"
#include "tool/options.h"
#include "tool/page_method.h"

namespace {

constexpr const char* kUsage = "Usage : lumivane <input_file> <size (int)> <weight (double)>\n";
// What --help adds after the usage line.
constexpr const char* kHelp =
    "Binarizes an 8-bit picture by Sauvola's local thresholding and writes the\n"
    "result to ./filtered.tif, in the current directory: a one-bit TIFF (CCITT\n"
    "Group 4) with the input's resolution, replacing an earlier one only once it\n"
    "is complete.\n"
    "  input_file  an 8-bit picture that FreeImage reads (PNG, TIFF, BMP, JPEG...)\n"
    "              or a pipe such as /dev/stdin; a TIFF of several pages gives a\n"
    "              result of as many\n"
    "  size        the window's side in pixels, a text line's height or more:\n"
    "              31 to 151 at 300 dpi (61 suits most office scans), twice that\n"
    "              at 600 dpi\n"
    "  weight      Sauvola's k: 0.5 for clean print under uneven light, 0.2 to keep\n"
    "              faint or faded ink (61 0.2)\n"
    "Example: lumivane scan.png 61 0.5\n"
    "lumivane --help (or -h) prints this text, lumivane --version the version.\n"
    "Exit status: 0 the result was written (or --help, --version); 1 a failure,\n"
    "told on standard error or by the messages above; 2 a usage error (not three\n"
    "arguments, a negative size, or a fault in the options below). More in\n"
    "lumivane(1).\n";

// The process ends with everything it printed written out, or says it could not: a failed
// write is a failed run.
int FinishRun(int status) {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // A reader that has gone (a closed pipe, as of `| head -0`) is told nothing, having
    // asked for no more.
    if (errno != EPIPE) ReportError("cannot write to standard output: %s", std::strerror(errno));
    if (status == kExitSuccess) status = kExitFailure;
  }
  return status;
}

// Where the result goes: a file, or a descriptor (standard output's) that it is copied to.
struct ResultTarget {
  const char* name = kOutputName;
  int stream = -1;
};

// Checks one page, binarizes it and adds it to output, made for pageCount pages with the
// first: by Sauvola's threshold with size and weight, or by the method the options chose
// when there is one, each auto setting from the page's resolution where the file records
// one. A document of several pages names the page that fails on standard error. Returns
// false after the cause has been told.
bool AddPage(const DecodedPicture& decoded, int index, int pageCount, const char* path, int size,
             double weight, PageMethod* method, const ResultTarget& target,
             std::optional<PageOutput>& output) {
  FIBITMAP* page = decoded.get();
  const int number = index + 1;
  BitmapPtr converted;
  FIBITMAP* levels = method != nullptr ? method->GrayLevels(page, &converted) : page;
  if (levels != nullptr &&
      (FreeImage_GetImageType(levels) != FIT_BITMAP || FreeImage_GetBPP(levels) != 8)) {
    std::fputs("Unsupported color mode.\n", stdout);
    if (pageCount > 1) {
      ReportError("%s: page %d of %d is not an 8-bit picture", path, number, pageCount);
    }
    return false;
  }
  // Sauvola's bands are encoded as they are decided, each by the thread that decided it, by
  // our own encoder, which calls nothing of libtiff's: where it finds no memory, the save
  // encodes the page again and tells what fails.
  G4StripOfBands encoding;
  BitmapPtr binarized;
  const int threads = ThreadsForPage(static_cast<int>(FreeImage_GetWidth(page)),
                                     static_cast<int>(FreeImage_GetHeight(page)));
  if (levels != nullptr && method != nullptr) {
    binarized.reset(
        BinarizeWithMethod(levels, method->SettingsFor(levels, decoded.recordsResolution())));
  } else if (levels != nullptr) {
    const BandsDecided told = encoding.Told();
    binarized.reset(BinarizeSauvola(levels, size, weight, threads, &told));
  }
  if (!binarized) {
    if (pageCount > 1) {
      ReportError(
          "not enough memory to binarize page %d of %d of %s (%u by %u "
          "pixels)",
          number, pageCount, path, FreeImage_GetWidth(page), FreeImage_GetHeight(page));
    } else {
      ReportError("not enough memory to binarize %s (%u by %u pixels)", path,
                  FreeImage_GetWidth(page), FreeImage_GetHeight(page));
    }
    return false;
  }
  if (!output) output.emplace(target.name, pageCount, target.stream, ThreadsFromEnvironment());
  return output->Add(binarized.get(), method != nullptr ? nullptr : &encoding);
}

// The threads that binarize and encode a width by height page, less the calling thread, to
// be started while the decoder works and kept for every page: as many as pay for the page
// the decoder claims (ThreadsForPage), so that a small page starts none. None under a
// limit of address space, where each thread's stack would take room that the page needs
// first: there threads start only as the work finds room for them.
int ThreadsToStartEarly(std::uint32_t width, std::uint32_t height) {
  rlimit addressSpace{};
  if (getrlimit(RLIMIT_AS, &addressSpace) != 0 || addressSpace.rlim_cur != RLIM_INFINITY) return 0;
  const auto side = [](std::uint32_t extent) {
    return static_cast<int>(std::min<std::uint32_t>(extent, INT_MAX));
  };
  return ThreadsForPage(side(width), side(height)) - 1;
}

// The ready threads, started on the first page's claim of its size, or on the first page
// where none came (a document of several pages, a format read without a header first).
void StartThreadsForClaim(void* ready, std::uint32_t width, std::uint32_t height) {
  auto& threads = *static_cast<std::optional<ReadyThreads>*>(ready);
  if (!threads) threads.emplace(ThreadsToStartEarly(width, height));
}

// Pulls the pages of the input from the decoder, one at a time, each checked, binarized and
// added to a result of as many pages as it comes, and commits the result to target once
// every page is in. The input is in this process's memory by then, so it may itself be the
// file being replaced.
int RunOnPages(const char* path, int size, double weight, PageMethod* method,
               const ResultTarget& target) {
  // The decoders parse files nobody checked: they run in a jail of their own, and this
  // process keeps only what saving needs.
  const std::string outputDirectory = DirectoryOf(target.name);
  DecoderClient decoder(path, outputDirectory.c_str());
  std::optional<ReadyThreads> ready;
  decoder.TellClaims(StartThreadsForClaim, &ready);
  if (!decoder.Start(0)) return kExitFailure;
  std::optional<PageOutput> output;
  DecodedPicture page;
  for (int index = 0;; ++index) {
    const NextPage next = decoder.Next(&page);
    if (next == NextPage::kEnd) break;
    if (next == NextPage::kFailed) return kExitFailure;
    const int pageCount = decoder.pageCount();
    if (next == NextPage::kPageFailed) {
      ReportPictureNotFound(path);
      if (pageCount > 1) {
        ReportError("%s: page %d of %d cannot be decoded", path, index + 1, pageCount);
      }
      return kExitFailure;
    }
    // Kept for the pages after it, which would otherwise each start threads of their own.
    StartThreadsForClaim(&ready, FreeImage_GetWidth(page.get()), FreeImage_GetHeight(page.get()));
    if (!AddPage(page, index, pageCount, path, size, weight, method, target, output)) {
      return kExitFailure;
    }
  }
  // Every page is in: the threads end while the result goes to the disk.
  if (ready) ready->End();
  return output && output->Commit() ? kExitSuccess : kExitFailure;
}

int PrintHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(kOptionsUsage, stdout);
  std::fputs(kHelp, stdout);
  std::fputs(kOptionsHelp, stdout);
  return kExitSuccess;
}

int PrintVersion() {
  std::fputs("lumivane " LUMIVANE_VERSION "\n", stdout);
  return kExitSuccess;
}

// The result on standard output: copied there once made and checked, from a descriptor of
// its own, while everything the run prints on standard output goes to standard error
// instead, so that nothing else can mix with the picture's bytes.
// Returns the exit status of a failure, or kExitSuccess.
int TakeStandardOutput(ResultTarget* target) {
  if (isatty(STDOUT_FILENO) == 1) {
    ReportError("-o - writes a TIFF to standard output, which is a terminal: redirect it");
    return kExitUsage;
  }
  target->name = "standard output";
  target->stream = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (target->stream < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ReportError("cannot hold standard output for the result: %s", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

// The options form: a method, its settings, where the result goes.
int RunWithOptions(int argc, char** argv) {
  const ToolOptions options = ParseCommandLine(argc, argv);
  switch (options.action) {
    case CommandAction::kHelp:
      return PrintHelp();
    case CommandAction::kVersion:
      return PrintVersion();
    case CommandAction::kUsageError:
      ReportError("%s", options.error.c_str());
      std::fputs("Try 'lumivane --help' for more information.\n", stderr);
      return kExitUsage;
    case CommandAction::kRun:
      break;
  }
  for (const std::string& warning : options.warnings) ReportError("warning: %s", warning.c_str());
  ResultTarget target;
  if (options.toStandardOutput) {
    const int status = TakeStandardOutput(&target);
    if (status != kExitSuccess) return status;
  } else if (options.output != nullptr) {
    target.name = options.output;
  }
  ReadMachineFacts();
  PageMethod method(options);
  return RunOnPages(options.input, 0, 0, &method, target);
}

int RunWithPictures(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return PrintHelp();
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return PrintVersion();
  if (IsOptionsForm(argc, argv)) return RunWithOptions(argc, argv);
  if (argc != 4) {
    std::fputs(kUsage, stdout);
    return kExitUsage;
  }

  // A usage error is told before the input is touched: nothing is opened or decoded for it.
  const std::int32_t size = ParseSizeArgument(argv[2]);
  const double weight = ParseWeightArgument(argv[3]);
  if (size < 0) {
    ReportError("the window size must not be negative, but \"%s\" is %d", argv[2],
                static_cast<int>(size));
    return kExitUsage;
  }
  // The conversions read any text; what they had to guess is said, and the run goes on.
  for (const std::string& warning :
       {SizeArgumentWarning(argv[2]), WeightArgumentWarning(argv[3])}) {
    if (!warning.empty()) ReportError("warning: %s", warning.c_str());
  }
  // Once the decoder starts, this process can no longer read /proc or /sys.
  ReadMachineFacts();
  return RunOnPages(argv[1], size, weight, nullptr, ResultTarget{});
}

}  // namespace

int RunLumivane(int argc, char** argv) {
  RegisterLibraryMessages();
  // Past a file-size limit a write must fail with EFBIG, not kill the run mid-save.
  std::signal(SIGXFSZ, SIG_IGN);
  // Into a closed pipe a write fails with EPIPE, and does not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  return FinishRun(RunWithPictures(argc, argv));
}
