#ifndef LUMIVANE_TOOL_FIXED_FORM_H
#define LUMIVANE_TOOL_FIXED_FORM_H

#include <cstdint>
#include <string>

#include "tool/tool_options.h"

// The fixed form of the command line, lumivane INPUT SIZE WEIGHT: exactly three arguments,
// the size and the weight read leniently, as the tool has always read them.

// The window size argument: optional white space and sign, then decimal digits up to the
// first other character, accumulated modulo 2^32. No digits give 0.
std::int32_t ParseSizeArgument(const char* text);

// The weight argument: optional white space and sign, decimal digits with at most one
// point, and an optional exponent introduced by e, E, d or D. Reading stops at the first
// character that does not fit; no digits give 0. Independent of the locale.
double ParseWeightArgument(const char* text);

// What the conversions above silently guess, in one line without a line end, or empty when
// the text reads as it is written: a text that is not wholly a number (white space around
// it aside), digits that wrap past 32 bits, a size of one pixel (which leaves the page
// white) and a weight too large for a double. The line names the text and what it is read
// as; the conversions themselves are unchanged. Not for negative sizes, a usage error.
std::string SizeArgumentWarning(const char* text);
std::string WeightArgumentWarning(const char* text);

// Whether a size and a weight look given the other way round: the size a decimal number that
// is not whole (0.5), the weight a whole number of pixels above 1 (61).
bool LookSwapped(const char* size, const char* weight);

// The command that LookSwapped suggests: the command line (program name first, at least
// three arguments) with its last two arguments, SIZE and WEIGHT, the other way round, as one
// line to copy ("lumivane ..." with words quoted for a POSIX shell). The input keeps its
// place; the fixed form's input that looks like an option is named so that it stays one.
std::string SwappedCommand(int argc, char* const* argv);

// The line for a command line whose size and weight LookSwapped: "the size and the weight
// seem swapped: did you mean `COMMAND`?", COMMAND as SwappedCommand gives it. A warning in
// the fixed form, a hint after the options form's usage error.
std::string SwappedHint(int argc, char* const* argv);

// The line for a size that leaves the page white, 0 or 1: "a
// size of N is a window of one pixel, which leaves the whole page white".
std::string OnePixelSizeWarning(std::int64_t size);

// Reads the fixed form (argc 4, program name first) into the value, form kFixed: a negative
// size is a usage error, told before the input is touched; what the conversions had to
// guess, and a size and weight that look swapped, are warnings, and the run goes on.
ToolOptions ReadFixedForm(int argc, char* const* argv);

// The fixed form's usage line, which a command line of the wrong length gets on standard
// output, and what --help says of its arguments after the usage lines.
extern const char* const kFixedUsage;
extern const char* const kFixedHelp;

#endif
