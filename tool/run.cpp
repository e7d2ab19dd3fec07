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
#include "tool/page_method.h"
#include "tool/threads.h"

namespace {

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
    ReportError("cannot save %s: Is a directory (-o names the result's file, such as %s%s%s)",
                target->name, target->name, separator, kOutputName);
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

// What the pages of a run share: the options, the method on each page, where the result
// goes and, from the first page on, the result itself.
struct PageRun {
  PageRun(const ToolOptions& runOptions, const ResultTarget& runTarget)
      : options(runOptions), method(runOptions), target(runTarget) {}

  const ToolOptions& options;
  PageMethod method;
  const ResultTarget target;
  std::optional<PageOutput> output;
};

// A page of a kind the method refuses: "Unsupported color mode." on standard output, the
// page named on standard error in a document of several, and where --gray would read it,
// the hint: before in the options form, after with the command that works in the fixed form.
void TellUnsupported(FIBITMAP* levels, int number, int pageCount, const PageRun& run) {
  const std::string hint = run.method.GrayLevelsHint(levels);
  const bool fixed = run.options.form == CommandForm::kFixed;
  if (!hint.empty() && !fixed) ReportError("%s", hint.c_str());
  std::fputs("Unsupported color mode.\n", stdout);
  if (pageCount > 1) {
    ReportError("%s: page %d of %d is not an 8-bit picture", run.options.input, number, pageCount);
  }
  if (!hint.empty() && fixed) {
    ReportError("%s: %s", hint.c_str(), FixedFormCommand(run.options, {"--gray"}).c_str());
  }
}

// An 8-bit page read by its index values whose palette says they are not its gray levels:
// one warning, naming the page in a document of several and, in the fixed form, the command
// with --gray.
void TellPalette(FIBITMAP* levels, int number, int pageCount, const PageRun& run) {
  const std::string warning = run.method.PaletteWarning(levels);
  if (warning.empty()) return;
  const std::string page =
      pageCount > 1 ? ", page " + std::to_string(number) + " of " + std::to_string(pageCount) : "";
  const std::string command = run.options.form == CommandForm::kFixed
                                  ? ": " + FixedFormCommand(run.options, {"--gray"})
                                  : "";
  ReportError("warning: %s%s: %s%s", run.options.input, page.c_str(), warning.c_str(),
              command.c_str());
}

void TellNoMemory(FIBITMAP* page, int number, int pageCount, const char* path) {
  if (pageCount > 1) {
    ReportError("not enough memory to binarize page %d of %d of %s (%u by %u pixels)", number,
                pageCount, path, FreeImage_GetWidth(page), FreeImage_GetHeight(page));
  } else {
    ReportError("not enough memory to binarize %s (%u by %u pixels)", path,
                FreeImage_GetWidth(page), FreeImage_GetHeight(page));
  }
}

// Checks one page, binarizes it by the method and settings the options give, each auto
// setting from the page's resolution where the file records one, and adds it to the result,
// made for pageCount pages with the first. A document of several pages names the page that
// fails on standard error. Returns false after the cause has been told, with *saveFailed set
// when the cause was the result's file.
bool AddPage(const DecodedPicture& decoded, int index, int pageCount, PageRun* run,
             bool* saveFailed) {
  FIBITMAP* page = decoded.get();
  const int number = index + 1;
  BitmapPtr converted;
  FIBITMAP* levels = run->method.GrayLevels(page, &converted);
  if (levels != nullptr &&
      (FreeImage_GetImageType(levels) != FIT_BITMAP || FreeImage_GetBPP(levels) != 8)) {
    TellUnsupported(levels, number, pageCount, *run);
    return false;
  }
  if (levels != nullptr) TellPalette(levels, number, pageCount, *run);
  // The bands of a method that decides its rows band by band (Sauvola's, without ink
  // removed after) are encoded as they are decided, each by the thread that decided it, by
  // our own encoder, which calls nothing of libtiff's. The other methods need the whole page
  // before any row is final (page range and Wolf the page's deviations, normalised its Otsu
  // threshold, despeckling the components), and tell nothing: their page, like one whose
  // encoding found no memory, is encoded by the save, which then tells what fails.
  G4StripOfBands encoding;
  BitmapPtr binarized;
  if (levels != nullptr) {
    const BandsDecided told = encoding.Told();
    BinarizationSettings settings = run->method.SettingsFor(levels, decoded.recordsResolution());
    settings.told = &told;
    binarized.reset(BinarizeWithMethod(levels, settings));
  }
  if (!binarized) {
    TellNoMemory(page, number, pageCount, run->options.input);
    return false;
  }
  if (!run->output) {
    run->output.emplace(run->target.name, pageCount, run->target.stream, ThreadsFromEnvironment());
  }
  if (run->output->Add(binarized.get(), &encoding)) return true;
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

void TellDirectory(const DirectoryHint& hint, const ResultTarget& target,
                   const ToolOptions& options) {
  if (hint.error == 0) return;
  const std::string base = std::strrchr(target.name, '/') != nullptr
                               ? std::strrchr(target.name, '/') + 1
                               : std::string(target.name);
  const std::string elsewhere =
      options.form == CommandForm::kFixed
          ? " directory, as in " + FixedFormCommand(options, {"-o", "~/" + ShellWord(base)})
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
int RunOnPages(const ToolOptions& options, ResultTarget target) {
  const char* path = options.input;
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
  PageRun run(options, target);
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
    if (!AddPage(page, index, pageCount, &run, &saveFailed)) {
      if (saveFailed) TellDirectory(directory, target, options);
      return kExitFailure;
    }
  }
  // Every page is in: the threads end while the result goes to the disk.
  if (ready) ready->End();
  if (run.output && run.output->Commit()) return kExitSuccess;
  if (run.output) TellDirectory(directory, target, options);
  return kExitFailure;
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

// The run the options ask for: their warnings, where the result goes, the pages.
int RunWithOptions(const ToolOptions& options) {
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
  // Once the decoder starts, this process can no longer read /proc or /sys.
  ReadMachineFacts();
  return RunOnPages(options, target);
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
  const ToolOptions options = ReadCommandLine(argc, argv);
  if (options.action != CommandAction::kRun) return FinishRun(AnswerCommandLine(options));
  return FinishRun(RunWithOptions(options));
}
