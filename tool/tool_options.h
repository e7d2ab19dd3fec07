#ifndef LUMIVANE_TOOL_TOOL_OPTIONS_H
#define LUMIVANE_TOOL_TOOL_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "binarization/methods/methods.h"

// What the command line asks for, as one value: either form of it reads one
// (command_line.h), and the run takes it (run.h).

// Exit statuses of a run.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The fixed output name, in the current directory.
constexpr const char* kOutputName = "filtered.tif";

// What the command line asks for.
enum class CommandAction {
  kRun,         // binarize, as ToolOptions say
  kHelp,        // --help or -h: the help text on standard output, status 0
  kVersion,     // --version or -V: the version on standard output, status 0
  kUsageError,  // ToolOptions::error says why; status 2, nothing read or written
};

// Which form the command line was read as. Each keeps its own messages: the fixed form its
// usage line on standard output and its hints that name the command to copy, the options
// form its errors and the pointer to --help on standard error.
enum class CommandForm {
  kFixed,    // lumivane INPUT SIZE WEIGHT (fixed_form.h)
  kOptions,  // lumivane [OPTION]... INPUT SIZE WEIGHT (options_form.h)
};

// How small ink components are removed after the method.
enum class Despeckle {
  kNone,    // not at all (the default, but for --degraded)
  kAuto,    // by the degraded mode's size for the page's resolution
  kPixels,  // below ToolOptions::despecklePixels pixels
};

struct ToolOptions {
  CommandAction action = CommandAction::kRun;
  CommandForm form = CommandForm::kOptions;
  // For kUsageError: one line, without "lumivane: " or a line end; empty for a fixed form
  // of the wrong length, which its usage line answers.
  std::string error;
  // For kUsageError: lines for standard error after it, in the same form, each a command
  // that would do what the command line seems to mean.
  std::vector<std::string> hints;
  // For kUsageError: an argument read as an option where a file may have its name (three
  // arguments, the first an option), for a hint once the file is found; else null.
  const char* readAsOption = nullptr;

  BinarizationMethod method = BinarizationMethod::kSauvola;
  bool degraded = false;  // DegradedPageSettings: the normalised method, despeckled
  const char* input = nullptr;
  // SIZE: the window's side, or the background's for the normalised method; WEIGHT: k.
  // Each "auto" takes the method's setting for the page's resolution.
  bool sizeAuto = false;
  int size = 0;
  bool weightAuto = false;
  double weight = 0;
  // SIZE and WEIGHT as given, for the commands that hints name.
  const char* sizeText = nullptr;
  const char* weightText = nullptr;
  Despeckle despeckle = Despeckle::kNone;
  std::int64_t despecklePixels = 0;
  double dotsPerInch = 0;        // --dpi: the resolution assumed where a page records none; 0 unset
  const char* output = nullptr;  // -o FILE; null for the fixed name
  bool toStandardOutput = false;  // -o -
  bool gray = false;              // --gray: colour, palettes and 16 bits read as gray levels
  // Lines for standard error, without "lumivane: warning: " or a line end: what the fixed
  // form's conversions guess, settings given that have no effect (a WEIGHT for the
  // normalised method, --dpi where nothing follows the resolution).
  std::vector<std::string> warnings;
};

// Whether a setting follows the page's resolution: an auto SIZE, an auto WEIGHT of a method
// that takes one, or --despeckle=auto (which --degraded implies).
bool FollowsResolution(const ToolOptions& options);

// "lumivane" and the words, each already quoted (ShellWord and InputWord in
// imaging/diagnostics.h).
std::string CommandText(const std::vector<std::string>& words);

// The fixed form's command with options put before its three arguments, which are quoted
// here: "lumivane OPTIONS... INPUT SIZE WEIGHT". The options are already quoted.
std::string FixedFormCommand(const ToolOptions& options, const std::vector<std::string>& before);

#endif
