#ifndef LUMIVANE_TOOL_OPTIONS_FORM_H
#define LUMIVANE_TOOL_OPTIONS_FORM_H

#include <string>

#include "tool/tool_options.h"

// The options form of the command line, lumivane [OPTION]... INPUT SIZE WEIGHT: options
// before the three arguments, "--" ending them. A command line of exactly three arguments is
// read as this form only when its first is one of the tool's options.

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

// Whether an argument is the word auto: SIZE, WEIGHT or --despeckle's value that takes the
// setting for the page's resolution.
bool IsAuto(const char* text);

// For a command line that will not do what it seems to mean: options that follow an
// argument put first, when three arguments are left, as one line to copy ("lumivane ..."
// with words quoted for a POSIX shell), or empty.
std::string OptionsFirstCommand(int argc, char* const* argv);

// The hint for that command, "options come before the arguments: COMMAND", or empty.
std::string OptionsFirstHint(int argc, char* const* argv);

// Reads the options form (program name first) into the value, form kOptions. Each option's
// value and SIZE and WEIGHT are read whole and strictly; a fault gives kUsageError, the
// reason and the hints. Long options may be shortened to any prefix that names one option
// alone. The strings point into argv.
ToolOptions ReadOptionsForm(int argc, char* const* argv);

// The usage line of the options form, printed by --help under the fixed form's, and what
// --help says of the options at its end.
extern const char* const kOptionsUsage;
std::string OptionsHelp();

#endif
