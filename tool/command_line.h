#ifndef LUMIVANE_TOOL_COMMAND_LINE_H
#define LUMIVANE_TOOL_COMMAND_LINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "binarization/methods/methods.h"

// The options form of the command line, lumivane [OPTION]... INPUT SIZE WEIGHT: options
// before the three arguments, "--" ending them. A command line of exactly three arguments is
// read as this form only when its first is one of the tool's options.

// What the command line asks for.
enum class CommandAction {
  kRun,         // binarize, as ToolOptions say
  kHelp,        // --help or -h: the help text on standard output, status 0
  kVersion,     // --version or -V: the version on standard output, status 0
  kUsageError,  // ToolOptions::error says why; status 2, nothing read or written
};

// How small ink components are removed after the method.
enum class Despeckle {
  kNone,    // not at all (the default, but for --degraded)
  kAuto,    // by the degraded mode's size for the page's resolution
  kPixels,  // below ToolOptions::despecklePixels pixels
};

struct ToolOptions {
  CommandAction action = CommandAction::kRun;
  std::string error;  // for kUsageError: one line, without "lumivane: " or a line end

  BinarizationMethod method = BinarizationMethod::kSauvola;
  bool degraded = false;  // DegradedPageSettings: the normalised method, despeckled
  const char* input = nullptr;
  // SIZE: the window's side, or the background's for the normalised method; WEIGHT: k.
  // Each "auto" takes the method's setting for the page's resolution.
  bool sizeAuto = false;
  int size = 0;
  bool weightAuto = false;
  double weight = 0;
  Despeckle despeckle = Despeckle::kNone;
  std::int64_t despecklePixels = 0;
  double dotsPerInch = 0;        // --dpi: the resolution assumed where a page records none; 0 unset
  const char* output = nullptr;  // -o FILE; null for the fixed name
  bool toStandardOutput = false;  // -o -
  bool gray = false;              // --gray: colour, palettes and 16 bits read as gray levels
  // Lines for standard error, without "lumivane: " or a line end: settings given that have
  // no effect (a WEIGHT for the normalised method, --dpi where nothing follows the resolution).
  std::vector<std::string> warnings;
};

// Whether an argument is one of the tool's options: "--", which ends them, a long option's
// name or a prefix of one or several (with or without "=VALUE"), -h, -V, or -m or -o with or
// without their value joined.
bool NamesAnOption(const char* argument);

// Whether the command line is the options form: its first argument is an option (starts with
// '-' and is not "-" alone) and its argument count is not three, or it is three and the first
// names one of the tool's options (NamesAnOption). Any other command line keeps its meaning of
// before: the fixed form, or its usage text. A file named like an option is read in the fixed
// form as ./NAME.
bool IsOptionsForm(int argc, char* const* argv);

// Hints for a command line that will not do what it seems to mean: each the command that
// would, as one line to copy ("lumivane ..." with words quoted for a POSIX shell), or empty.
// OptionsFirstCommand: options that follow an argument put first, when three arguments are
// left. SwappedCommand: the last two arguments, SIZE and WEIGHT, the other way round.
std::string OptionsFirstCommand(int argc, char* const* argv);
std::string SwappedCommand(int argc, char* const* argv);
// "lumivane" and the words, each already quoted.
std::string CommandText(const std::vector<std::string>& words);
// Its words quoted by ShellWord and InputWord (imaging/diagnostics.h).

// Reads the options form (program name first). Each option's value and SIZE and WEIGHT are
// read whole and strictly; a fault gives kUsageError and the reason. Long options may be
// shortened to any prefix that names one option alone. The strings point into argv.
ToolOptions ParseCommandLine(int argc, char* const* argv);

// Whether a setting follows the page's resolution: an auto SIZE, an auto WEIGHT of a method
// that takes one, or --despeckle=auto (which --degraded implies).
bool FollowsResolution(const ToolOptions& options);

// The usage line of the options form, printed by --help under the fixed form's, and what
// --help says of the options at its end.
extern const char* const kOptionsUsage;
extern const char* const kOptionsHelp;

#endif
