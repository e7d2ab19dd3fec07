#include "tool/fixed_form.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imaging/diagnostics.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* SkipSpace(const char* text) {
  while (IsSpace(*text)) ++text;
  return text;
}

// What a size of 0 or 1 gives, in the words of every warning that tells it.
constexpr const char* kOnePixelWindow = "a window of one pixel, which leaves the whole page white";

// Whether a number was read and nothing but white space follows where reading stopped.
bool ReadWhole(bool anyDigit, const char* end) { return anyDigit && *SkipSpace(end) == '\0'; }

struct SizeReading {
  std::int32_t value;
  bool whole;  // the text is one integer, white space aside
  bool fits;   // its digits make a number of 32 bits, without wrapping
};

SizeReading ReadSize(const char* text) {
  const char* p = SkipSpace(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulated in 32 bits and wrapping, as the tool has always read its window size; the
  // magnitude, capped past 2^31, tells whether it wrapped.
  std::uint32_t value = 0;
  std::uint64_t magnitude = 0;
  const char* digits = p;
  for (; IsDigit(*p); ++p) {
    value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    if (magnitude <= 0x80000000u) magnitude = magnitude * 10u + static_cast<unsigned>(*p - '0');
  }
  if (negative) value = 0u - value;
  const bool fits = magnitude <= (negative ? 0x80000000u : 0x7fffffffu);
  // Two's complement reading of the 32 bits.
  const std::int32_t reading = value <= 0x7fffffffu ? static_cast<std::int32_t>(value)
                                                    : -static_cast<std::int32_t>(~value) - 1;
  return {reading, ReadWhole(p != digits, p), fits};
}

struct WeightReading {
  double value;
  bool whole;  // the text is one number, white space aside
};

WeightReading ReadWeight(const char* text) {
  const char* p = SkipSpace(text);
  // The accepted prefix, rewritten in the form strtod reads in the C locale.
  std::string number;
  if (*p == '+' || *p == '-') number += *p++;
  bool anyDigit = false;
  for (; IsDigit(*p); ++p) number += *p, anyDigit = true;
  if (*p == '.') {
    number += *p++;
    for (; IsDigit(*p); ++p) number += *p, anyDigit = true;
  }
  if (!anyDigit) return {0.0, false};
  if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
    const char* exponent = p + 1;
    std::string exponentText = "e";
    if (*exponent == '+' || *exponent == '-') exponentText += *exponent++;
    // Without digits the letter is not part of the number.
    if (IsDigit(*exponent)) {
      for (; IsDigit(*exponent); ++exponent) exponentText += *exponent;
      number += exponentText;
      p = exponent;
    }
  }
  // strtod in the C locale rounds correctly, gives a signed infinity on overflow and a
  // subnormal or zero on underflow; the prefix holds nothing else it could misread.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const double value = cLocale == static_cast<locale_t>(0)
                           ? std::strtod(number.c_str(), nullptr)
                           : strtod_l(number.c_str(), nullptr, cLocale);
  return {value, ReadWhole(true, p)};
}

// The text as it can stand in one line of a message: control characters escaped.
std::string Quoted(const char* text) {
  std::string quoted = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      quoted += escape;
    } else {
      quoted += *p;
    }
  }
  return quoted + "\"";
}

// The shortest decimal text that reads back as value.
std::string Shortest(double value) {
  char text[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

std::int32_t ParseSizeArgument(const char* text) { return ReadSize(text).value; }

double ParseWeightArgument(const char* text) { return ReadWeight(text).value; }

std::string SizeArgumentWarning(const char* text) {
  const SizeReading reading = ReadSize(text);
  const bool onePixel = reading.value == 0 || reading.value == 1;
  const std::string readAs = ": it is read as " + std::to_string(reading.value) +
                             (onePixel ? std::string(", ") + kOnePixelWindow : "");
  if (!reading.whole) return "the size " + Quoted(text) + " is not a whole number" + readAs;
  if (!reading.fits) return "the size " + Quoted(text) + " does not fit in 32 bits" + readAs;
  if (onePixel) return OnePixelSizeWarning(reading.value);
  return "";
}

std::string OnePixelSizeWarning(std::int64_t size) {
  return "a size of " + std::to_string(size) + " is " + kOnePixelWindow;
}

std::string WeightArgumentWarning(const char* text) {
  const WeightReading reading = ReadWeight(text);
  if (!reading.whole) {
    const char* hint =
        std::strchr(text, ',') != nullptr ? " (the decimal point is a full stop)" : "";
    return "the weight " + Quoted(text) + " is not wholly a number: it is read as " +
           Shortest(reading.value) + hint;
  }
  if (std::isinf(reading.value)) {
    return "the weight " + Quoted(text) + " is too large for a double: it is read as " +
           Shortest(reading.value);
  }
  return "";
}

bool LookSwapped(const char* size, const char* weight) {
  const SizeReading sizeAsSize = ReadSize(size);
  const SizeReading weightAsSize = ReadSize(weight);
  // A weight in the size's place (0.5, .2, 5e-1) and a window's side in the weight's.
  return !sizeAsSize.whole && ReadWeight(size).whole && weightAsSize.whole && weightAsSize.fits &&
         weightAsSize.value > 1;
}

std::string SwappedCommand(int argc, char* const* argv) {
  if (argc < 4) return "";
  std::vector<std::string> words;
  for (int index = 1; index < argc - 3; ++index) words.push_back(ShellWord(argv[index]));
  words.push_back(argc == 4 ? InputWord(argv[1]) : ShellWord(argv[argc - 3]));
  words.push_back(ShellWord(argv[argc - 1]));
  words.push_back(ShellWord(argv[argc - 2]));
  return CommandText(words);
}

std::string SwappedHint(int argc, char* const* argv) {
  return "the size and the weight seem swapped: did you mean `" + SwappedCommand(argc, argv) + "`?";
}

ToolOptions ReadFixedForm(int argc, char* const* argv) {
  ToolOptions options;
  options.form = CommandForm::kFixed;
  options.input = argv[1];
  options.sizeText = argv[2];
  options.weightText = argv[3];
  const std::int32_t size = ParseSizeArgument(argv[2]);
  if (size < 0) {
    options.action = CommandAction::kUsageError;
    options.error = std::string("the window size must not be negative, but \"") + argv[2] +
                    "\" is " + std::to_string(size);
    return options;
  }
  options.size = size;
  options.weight = ParseWeightArgument(argv[3]);
  // The conversions read any text; what they had to guess is said, and the run goes on.
  for (std::string warning : {SizeArgumentWarning(argv[2]), WeightArgumentWarning(argv[3])}) {
    if (!warning.empty()) options.warnings.push_back(std::move(warning));
  }
  if (LookSwapped(argv[2], argv[3])) options.warnings.push_back(SwappedHint(argc, argv));
  return options;
}

const char* const kFixedUsage = "Usage : lumivane <input_file> <size (int)> <weight (double)>\n";

const char* const kFixedHelp =
    "Binarizes an 8-bit picture by Sauvola's local thresholding and writes the\n"
    "result to ./filtered.tif, in the current directory: a one-bit TIFF (CCITT\n"
    "Group 4) with the input's resolution, replacing an earlier one only once it\n"
    "is complete.\n"
    "  input_file  an 8-bit picture that FreeImage reads (PNG, TIFF, BMP, JPEG...)\n"
    "              or a pipe such as /dev/stdin; a TIFF of several pages gives a\n"
    "              result of as many\n"
    "  size        the window's side in pixels, a text line's height or more:\n"
    "              31 to 151 at 300 dpi (61 suits most office scans), twice that\n"
    "              at 600 dpi; auto: measured on the page, 4 times its strokes\n"
    "  weight      Sauvola's k: 0.5 for clean print under uneven light, 0.2 to keep\n"
    "              faint or faded ink (61 0.2); auto: from the page's contrast\n"
    "Example: lumivane scan.png 61 0.5\n"
    "lumivane --help (or -h) prints this text, lumivane --version (or -V) the\n"
    "version.\n"
    "Exit status: 0 the result was written (or --help, --version); 1 a failure,\n"
    "told on standard error or by the messages above; 2 a usage error (not three\n"
    "arguments, a negative size, or a fault in the options below). More in\n"
    "lumivane(1).\n";
