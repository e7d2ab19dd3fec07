#include "tool/run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "binarization/bands.h"
#include "binarization/binarization.h"
#include "binarization/sauvola/sauvola_kernel.h"
#include "imaging/diagnostics.h"
#include "imaging/library_messages.h"
#include "input/document.h"
#include "jail/client.h"
#include "output/g4_strip.h"
#include "output/replacement.h"
#include "output/tiff_result.h"
#include "system/machine.h"
#include "system/owned_resources.h"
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
    "              at 600 dpi; auto: the setting for the input's resolution\n"
    "  weight      Sauvola's k: 0.5 for clean print under uneven light, 0.2 to keep\n"
    "              faint or faded ink (61 0.2); auto: 0.5\n"
    "Example: lumivane scan.png 61 0.5\n"
    "lumivane --help (or -h) prints this text, lumivane --version (or -V) the\n"
    "version.\n"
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

// Where the result goes: a file, or a descriptor (standard output's, or a device's or a
// FIFO's that the name leads to) that it is copied to.
struct ResultTarget {
  const char* name = kOutputName;
  int stream = -1;
  bool named = false;  // the name came from -o
};

// The fixed form's three arguments as given (input, size, weight), for the hints that name
// a command that works; null in the options form.
using FixedArguments = char* const*;

// In the fixed form, a picture that --gray would read (colour, 1, 4 or 16 bits): the command
// that does, on standard error.
void HintGray(FIBITMAP* page, FixedArguments fixed) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(page);
  if (type != FIT_BITMAP && type != FIT_UINT16 && type != FIT_RGB16 && type != FIT_RGBA16) return;
  const unsigned bits = FreeImage_GetBPP(page);
  ReportError("%s: --gray reads a picture of %u bit%s per pixel as gray levels: %s", fixed[0], bits,
              bits == 1 ? "" : "s",
              CommandText({"--gray", InputWord(fixed[0]), ShellWord(fixed[1]), ShellWord(fixed[2])})
                  .c_str());
}

// A name that leads to a device or a FIFO is written in place, once the result is complete
// and checked (/dev/null discards it, a FIFO's reader gets it); a directory is refused before
// anything is decoded. Opening a FIFO waits for its reader, as a shell's redirection does.
// Returns the exit status of a failure, or kExitSuccess; *held then owns any descriptor.
int PlaceResult(ResultTarget* target, UniqueFd* held) {
  int inPlace = -1;
  const int error = OpenOutputInPlace(target->name, &inPlace);
  held->Reset(inPlace);
  if (error == EISDIR && target->named) {
    const std::size_t length = std::strlen(target->name);
    const char* separator = length > 0 && target->name[length - 1] == '/' ? "" : "/";
    ReportError(
        "cannot save %s: Is a directory (-o names the result's file, such as %s%sfiltered.tif)",
        target->name, target->name, separator);
    return kExitFailure;
  }
  if (error != 0) {
    ReportError("cannot save %s: %s", target->name, std::strerror(error));
    return kExitFailure;
  }
  // As -o - is refused on a terminal.
  if (inPlace >= 0 && isatty(inPlace) == 1) {
    if (!target->named) {
      ReportError("cannot save %s: it is a terminal", target->name);
      return kExitFailure;
    }
    ReportError("-o %s names a terminal, which a TIFF is not written to: name a file",
                target->name);
    return kExitUsage;
  }
  if (inPlace >= 0) target->stream = inPlace;
  return kExitSuccess;
}

// Checks one page, binarizes it and adds it to output, made for pageCount pages with the
// first: by Sauvola's threshold with size and weight, or by the method the options chose
// when there is one, each auto setting from the page's resolution where the file records
// one. A document of several pages names the page that fails on standard error. Returns
// false after the cause has been told, with *saveFailed set when the cause was the result's
// file.
bool AddPage(const DecodedPicture& decoded, int index, int pageCount, const char* path, int size,
             double weight, PageMethod* method, FixedArguments fixed, const ResultTarget& target,
             std::optional<PageOutput>& output, bool* saveFailed) {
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
    if (fixed != nullptr) HintGray(levels, fixed);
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
  if (output->Add(binarized.get(), method != nullptr ? nullptr : &encoding)) return true;
  *saveFailed = true;
  return false;
}

// Where the result's directory may not be written: which directory it is, as the run found
// it before it confined itself, and what would work.
struct DirectoryHint {
  int error = 0;          // errno of access(W_OK | X_OK): EACCES, EPERM or EROFS, else 0
  std::string directory;  // its absolute name, where it has one
};

DirectoryHint CheckDirectory(const std::string& directory, const ResultTarget& target) {
  DirectoryHint hint;
  if (target.stream >= 0 || access(directory.c_str(), W_OK | X_OK) == 0) return hint;
  // A directory that is missing is named by the save's own message.
  if (errno != EACCES && errno != EPERM && errno != EROFS) return hint;
  hint.error = errno;
  char* real = realpath(directory.c_str(), nullptr);
  hint.directory = real != nullptr ? real : directory;
  std::free(real);
  return hint;
}

void TellDirectory(const DirectoryHint& hint, const ResultTarget& target, FixedArguments fixed) {
  if (hint.error == 0) return;
  const std::string base = std::strrchr(target.name, '/') != nullptr
                               ? std::strrchr(target.name, '/') + 1
                               : std::string(target.name);
  const std::string elsewhere =
      fixed != nullptr
          ? " directory, as in " + CommandText({"-o", "~/" + ShellWord(base), InputWord(fixed[0]),
                                                ShellWord(fixed[1]), ShellWord(fixed[2])})
          : " directory";
  ReportError(
      "the directory %s, where %s goes, cannot be written (%s): -o puts the result "
      "in another%s",
      hint.directory.c_str(), base.c_str(), std::strerror(hint.error), elsewhere.c_str());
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
int RunOnPages(const char* path, int size, double weight, PageMethod* method, FixedArguments fixed,
               ResultTarget target) {
  UniqueFd inPlace;
  if (target.stream < 0) {
    const int status = PlaceResult(&target, &inPlace);
    if (status != kExitSuccess) return status;
  }
  // The decoders parse files nobody checked: they run in a jail of their own, and this
  // process keeps only what saving needs.
  const std::string outputDirectory = DirectoryOf(target.name);
  const DirectoryHint directory = CheckDirectory(outputDirectory, target);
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
    bool saveFailed = false;
    if (!AddPage(page, index, pageCount, path, size, weight, method, fixed, target, output,
                 &saveFailed)) {
      if (saveFailed) TellDirectory(directory, target, fixed);
      return kExitFailure;
    }
  }
  // Every page is in: the threads end while the result goes to the disk.
  if (ready) ready->End();
  if (output && output->Commit()) return kExitSuccess;
  if (output) TellDirectory(directory, target, fixed);
  return kExitFailure;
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
  // Closed as the run started, it holds a placeholder that cannot be written
  // (HoldClosedStandardDescriptors).
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0 && ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY)) {
    ReportError("cannot hold standard output for the result: %s", std::strerror(EBADF));
    return kExitFailure;
  }
  target->stream = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (target->stream < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ReportError("cannot hold standard output for the result: %s", std::strerror(errno));
    return kExitFailure;
  }
  return kExitSuccess;
}

// What would work, after a usage error of the options form: the options first, a file named
// like an option as ./NAME, the size before the weight.
void TellUsageHints(int argc, char** argv, const ToolOptions& options) {
  const std::string optionsFirst = OptionsFirstCommand(argc, argv);
  if (!optionsFirst.empty()) {
    ReportError("options come before the arguments: %s", optionsFirst.c_str());
  }
  struct stat status {};
  if (argc == 4 && NamesAnOption(argv[1]) && lstat(argv[1], &status) == 0) {
    ReportError("%s is read as an option: the file of that name is %s", argv[1],
                InputWord(argv[1]).c_str());
  }
  if (options.error.rfind("SIZE ", 0) == 0 && LookSwapped(argv[argc - 2], argv[argc - 1])) {
    ReportError("the size and the weight seem swapped: did you mean `%s`?",
                SwappedCommand(argc, argv).c_str());
  }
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
      TellUsageHints(argc, argv, options);
      std::fputs("Try 'lumivane --help' for more information.\n", stderr);
      return kExitUsage;
    case CommandAction::kRun:
      break;
  }
  for (const std::string& warning : options.warnings) ReportError("warning: %s", warning.c_str());
  ResultTarget target;
  // -o /dev/stdout is -o -: standard output then carries the TIFF and nothing else.
  if (options.toStandardOutput ||
      (options.output != nullptr && OwnDescriptorNamed(options.output) == STDOUT_FILENO)) {
    const int status = TakeStandardOutput(&target);
    if (status != kExitSuccess) return status;
  } else if (options.output != nullptr) {
    target.name = options.output;
    target.named = true;
  }
  ReadMachineFacts();
  PageMethod method(options);
  return RunOnPages(options.input, 0, 0, &method, nullptr, target);
}

int RunWithPictures(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return PrintHelp();
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return PrintVersion();
  if (IsOptionsForm(argc, argv)) return RunWithOptions(argc, argv);
  if (argc != 4) {
    std::fputs(kUsage, stdout);
    const std::string optionsFirst = OptionsFirstCommand(argc, argv);
    if (!optionsFirst.empty()) {
      ReportError("options come before the arguments: %s", optionsFirst.c_str());
    }
    return kExitUsage;
  }
  // auto means here what it means with options, the method's setting for the resolution the
  // input records (it was read as 0, a white page): the options form, with no option.
  if (std::strcmp(argv[2], "auto") == 0 || std::strcmp(argv[3], "auto") == 0) {
    char endOfOptions[] = "--";
    char* words[] = {argv[0], endOfOptions, argv[1], argv[2], argv[3], nullptr};
    return RunWithOptions(5, words);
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
  if (LookSwapped(argv[2], argv[3])) {
    ReportError("warning: the size and the weight seem swapped: did you mean `%s`?",
                SwappedCommand(argc, argv).c_str());
  }
  // Once the decoder starts, this process can no longer read /proc or /sys.
  ReadMachineFacts();
  return RunOnPages(argv[1], size, weight, nullptr, argv + 1, ResultTarget{});
}

// A standard descriptor closed as the run starts (2>&-, >&-) is held for it, so that no file
// the run opens later (its result, the decoder's channel) takes its number and with it the
// lines meant for that stream. Standard error's are then discarded, as in /dev/null, and with
// -o - so are those of standard output, whose result still reaches it. Standard output's
// holder takes no writes, as a closed descriptor would not: what is printed there fails the
// run, as ever.
void HoldClosedStandardDescriptors() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int holder = fd == STDERR_FILENO ? open("/dev/null", O_WRONLY | O_NOCTTY) : -1;
    if (holder < 0) holder = open("/", O_PATH | O_DIRECTORY);
    if (holder < 0 || holder == fd) continue;
    dup2(holder, fd);
    close(holder);
  }
}

}  // namespace

int RunLumivane(int argc, char** argv) {
  HoldClosedStandardDescriptors();
  RegisterLibraryMessages();
  // Past a file-size limit a write must fail with EFBIG, not kill the run mid-save.
  std::signal(SIGXFSZ, SIG_IGN);
  // Into a closed pipe a write fails with EPIPE, and does not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  return FinishRun(RunWithPictures(argc, argv));
}
