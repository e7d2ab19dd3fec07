#include "tool/options.h"

#include <locale.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <string>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* SkipSpace(const char* text) {
  while (IsSpace(*text)) ++text;
  return text;
}

}  // namespace

std::int32_t ParseSizeArgument(const char* text) {
  const char* p = SkipSpace(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulated in 32 bits and wrapping, as the tool has always read its window size.
  std::uint32_t value = 0;
  for (; IsDigit(*p); ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  // Two's complement reading of the 32 bits.
  return value <= 0x7fffffffu ? static_cast<std::int32_t>(value)
                              : -static_cast<std::int32_t>(~value) - 1;
}

double ParseWeightArgument(const char* text) {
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
  if (!anyDigit) return 0.0;
  if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
    const char* exponent = p + 1;
    std::string exponentText = "e";
    if (*exponent == '+' || *exponent == '-') exponentText += *exponent++;
    // Without digits the letter is not part of the number.
    if (IsDigit(*exponent)) {
      for (; IsDigit(*exponent); ++exponent) exponentText += *exponent;
      number += exponentText;
    }
  }
  // strtod in the C locale rounds correctly, gives a signed infinity on overflow and a
  // subnormal or zero on underflow; the prefix holds nothing else it could misread.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) return std::strtod(number.c_str(), nullptr);
  return strtod_l(number.c_str(), nullptr, cLocale);
}

int ParseThreadCount(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long long count = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    count = count * 10 + (*c - '0');
    if (count > INT_MAX) return 0;
  }
  return static_cast<int>(count);
}

int ThreadsFromEnvironment() { return ParseThreadCount(std::getenv("LUMIVANE_THREADS")); }
