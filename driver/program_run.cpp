#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "binarization/binarization.h"
#include "binarization/sauvola_kernel.h"
#include "driver/decoder_jail.h"
#include "driver/driver.h"
#include "driver/page_run.h"
#include "driver/thread_setting.h"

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
    "  weight      Sauvola's k: 0.5 for clean print under uneven light, 0.2 for\n"
    "              faint or degraded handwriting\n"
    "Example: lumivane scan.png 61 0.5\n"
    "lumivane --help (or -h) prints this text, lumivane --version the version.\n"
    "Exit status: 0 the result was written (or --help, --version); 1 a failure,\n"
    "told on standard error or by the messages above; 2 a usage error (not three\n"
    "arguments, or a negative size). More in lumivane(1).\n";

// The process ends with everything it printed written out, or says it could not.
int FinishRun(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ReportError("cannot write to standard output: %s", std::strerror(errno));
    if (status == kExitSuccess) status = kExitFailure;
  }
  return status;
}

int RunWithPictures(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return kExitSuccess;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("lumivane " LUMIVANE_VERSION "\n", stdout);
    return kExitSuccess;
  }
  if (argc != 4) {
    std::fputs(kUsage, stdout);
    return kExitUsage;
  }

  const char* inputName = argv[1];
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
  // The decoders parse files nobody checked: they run in a jail of their own, and this
  // process keeps only what saving needs.
  // A TIFF of several pages comes page by page, each binarized and added as it comes.
  BinarizingReceiver pages(inputName, size, weight);
  // The processors this process may use, its cgroup's quota among them, are read now:
  // once the decoder starts, this process can no longer read /proc or /sys.
  UsableProcessors();
  const DecodedPicture input = LoadInputPicture(inputName, 0, &pages);
  if (pages.began()) return pages.Finish();
  if (!input) return kExitFailure;

  if (FreeImage_GetImageType(input.get()) != FIT_BITMAP || FreeImage_GetBPP(input.get()) != 8) {
    std::fputs("Unsupported color mode.\n", stdout);
    return kExitFailure;
  }

  const BitmapPtr output(BinarizeSauvola(input.get(), size, weight, ThreadsFromEnvironment()));
  if (!output) {
    ReportError("not enough memory to binarize %s (%u by %u pixels)", inputName,
                FreeImage_GetWidth(input.get()), FreeImage_GetHeight(input.get()));
    return kExitFailure;
  }
  // The input is fully in memory by now, so it may itself be the file being replaced.
  // On return the output is released before the input, in reverse order of declaration.
  return SaveOutputImage(output.get(), kOutputName) ? kExitSuccess : kExitFailure;
}

}  // namespace

int RunLumivane(int argc, char** argv) {
  RegisterLibraryMessages();
  // Past a file-size limit a write must fail with EFBIG, not kill the run mid-save.
  std::signal(SIGXFSZ, SIG_IGN);
  return FinishRun(RunWithPictures(argc, argv));
}
