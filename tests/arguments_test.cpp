/*
 * Pins down how the size and weight arguments are read from text, malformed input included. Two
 * tables pair an argument's text with the exact number expected, and a loop runs each row through
 * the parser. A last test repeats two weights under a decimal-comma locale, which it must undo
 * because the locale is process-wide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/driver.h"

namespace {

struct SizeCase {
  const char* text;
  std::int32_t value;
};

TEST(ParseSizeArgument, ReadsLeadingDecimalDigitsModulo2To32) {
  // The least value is written -2147483647 - 1 because 2147483648 alone does not fit a 32-bit int.
  const SizeCase cases[] = {
      {"31", 31},
      {"15px", 15},
      {"4294967311", 15},  // 2^32 + 15
      {"2147483648", -2147483647 - 1},  // 2^31
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-7", -7},
      {"+7", 7},
      {"+-7", 0},
      {"- 7", 0},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"1e3", 1},
      {"3.9", 3},
      {" \t\n\v\f\r12", 12},
      {"\xa0" "12", 0},  // no-break space is not white space
      {"007", 7},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(ParseSizeArgument(c.text), c.value) << c.text;
}

struct WeightCase {
  const char* text;
  double value;
};

TEST(ParseWeightArgument, ReadsDecimalNumbersWithFortranExponents) {
  const double inf = std::numeric_limits<double>::infinity();
  const WeightCase cases[] = {
      {"0.2", 0.2},
      {"-0.2", -0.2},
      {"+.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {".", 0.0},
      {"-", 0.0},
      {"abc", 0.0},
      {"0,5", 0.0},
      {"5d-1", 0.5},
      {"5D-1", 0.5},
      {"2d3", 2000.0},
      {"2E+3", 2000.0},
      {"1e", 1.0},
      {"1e+", 1.0},
      {"1ex", 1.0},
      {"1.5.5", 1.5},
      {"inf", 0.0},
      {"-inf", 0.0},
      {"nan", 0.0},
      {"0x10", 0.0},
      {" \t\n\v\f\r0.25", 0.25},
      {"0.1000000000000000055511151231257827", 0.1},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1d-320", 1e-320},
      {"1e-400", 0.0},
      {"1e300", 1e300},
  };
  // Equality is exact, so a result one rounding step off fails, though 0.0 and -0.0 pass as equal.
  for (const WeightCase& c : cases) EXPECT_EQ(ParseWeightArgument(c.text), c.value) << c.text;
}

TEST(ParseWeightArgument, IgnoresTheLocalesDecimalSeparator) {
  // A locale with a decimal comma must not change how the argument reads.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  // A parser following the locale would stop at the full stop here and give 0, and would read the
  // next one as 0.5.
  EXPECT_EQ(ParseWeightArgument("0.5"), 0.5);
  EXPECT_EQ(ParseWeightArgument("0,5"), 0.0);
  // Reached even when an expectation above fails, since EXPECT_EQ does not leave the test.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
