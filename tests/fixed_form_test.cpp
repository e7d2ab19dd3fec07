/*
 * Checks how argument text becomes a 32-bit window size or a double weight, and which warnings
 * tell the user about a doubtful reading. Tables pair each text with its expected value or
 * message, and a loop compares them exactly. The last test repeats a few weight readings under a
 * locale with a decimal comma. That locale belongs to the whole process, so a guard object saves
 * the numeric locale and LOCPATH first and puts them back when the test ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/process.h"
#include "tool/fixed_form.h"

namespace {

struct SizeCase {
  const char* text;
  std::int32_t value;
};

TEST(ParseSizeArgument, ReadsLeadingDecimalDigitsModulo2To32) {
  // Values wrap into the signed 32-bit range: 4294967311 - 4294967296 = 15, and 2147483648 becomes
  // the lowest value. That value is written -2147483647 - 1 because 2147483648 alone does not fit
  // an int. The literal "\xa0" "12" is split because a hex escape takes in every hex digit that
  // follows it.
  const SizeCase cases[] = {
      {"31", 31},
      {"15px", 15},
      {"4294967311", 15},               // 2^32 + 15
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
      {"\xa0"
       "12",
       0},  // no-break space is not white space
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
  // The comparison is exact, so a reading one bit off fails: the long 0.1000... text must round to
  // the same double as 0.1. Exponents past the double's range give an infinity or 0, while 1d-320
  // must survive as a subnormal.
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
  for (const WeightCase& c : cases) EXPECT_EQ(ParseWeightArgument(c.text), c.value) << c.text;
}

struct WarningCase {
  const char* size;
  const char* weight;
  const char* sizeWarning;  // empty where the text reads as it is written
  const char* weightWarning;
};

// Each guess is told, naming the text and what it is read as; what reads as written is not.
TEST(ArgumentWarnings, TellWhatTheConversionsGuess) {
  // The two columns are independent and merely share a row. White space around a number and a
  // Fortran exponent draw no warning. A newline inside the text is expected as \x0a, which keeps
  // the message on one line.
  const WarningCase cases[] = {
      {"61", "0.5", "", ""},
      {" 61\n", "\t0.5 ", "", ""},
      {"+16", "5d-1", "", ""},
      {"2147483647", "-0.2", "", ""},
      {"-2147483648", "1e300", "", ""},
      {"2", "0", "", ""},
      {"15px", "0,5", "the size \"15px\" is not a whole number: it is read as 15",
       "the weight \"0,5\" is not wholly a number: it is read as 0 (the decimal point is a full "
       "stop)"},
      {"0.5", "61",
       "the size \"0.5\" is not a whole number: it is read as 0, a window of one pixel, which "
       "leaves the whole page white",
       ""},
      {"abc", "abc",
       "the size \"abc\" is not a whole number: it is read as 0, a window of one pixel, which "
       "leaves the whole page white",
       "the weight \"abc\" is not wholly a number: it is read as 0"},
      {"4294967311", "1e", "the size \"4294967311\" does not fit in 32 bits: it is read as 15",
       "the weight \"1e\" is not wholly a number: it is read as 1"},
      {"2147483648", "1e400",
       "the size \"2147483648\" does not fit in 32 bits: it is read as -2147483648",
       "the weight \"1e400\" is too large for a double: it is read as inf"},
      {"4294967296", "-1e400",
       "the size \"4294967296\" does not fit in 32 bits: it is read as 0, a window of one pixel, "
       "which leaves the whole page white",
       "the weight \"-1e400\" is too large for a double: it is read as -inf"},
      {"1", "", "a size of 1 is a window of one pixel, which leaves the whole page white",
       "the weight \"\" is not wholly a number: it is read as 0"},
      {"0", "0.1x", "a size of 0 is a window of one pixel, which leaves the whole page white",
       "the weight \"0.1x\" is not wholly a number: it is read as 0.1"},
      {"31\n32", "inf", "the size \"31\\x0a32\" is not a whole number: it is read as 31",
       "the weight \"inf\" is not wholly a number: it is read as 0"},
  };
  for (const WarningCase& c : cases) {
    EXPECT_EQ(SizeArgumentWarning(c.size), c.sizeWarning) << c.size;
    EXPECT_EQ(WeightArgumentWarning(c.weight), c.weightWarning) << c.weight;
  }
}

// Selects a locale whose decimal separator is a comma, compiling one into a private
// directory when the system has none.
bool UseDecimalCommaLocale(const TemporaryDirectory& scratch) {
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
  // The name contains a slash, so localedef writes the locale to that path and not to the system's
  // archive.
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + scratch.File("de_DE.UTF-8") + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // LOCPATH must be set before the second setlocale, which then looks in the scratch directory.
  setenv("LOCPATH", scratch.path().c_str(), 1);
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

// Puts the numeric locale and LOCPATH back as they were, however the test ends.
class NumericLocaleRestorer {
 public:
  NumericLocaleRestorer() {
    // A null locale only queries the current one. The string is copied because later setlocale
    // calls may overwrite it.
    const char* locale = std::setlocale(LC_NUMERIC, nullptr);
    locale_ = locale != nullptr ? locale : "C";
    const char* path = std::getenv("LOCPATH");
    // Keeps an unset LOCPATH apart from an empty one, so that the destructor can unset it again.
    hadPath_ = path != nullptr;
    if (hadPath_) path_ = path;
  }
  ~NumericLocaleRestorer() {
    std::setlocale(LC_NUMERIC, locale_.c_str());
    if (hadPath_) {
      setenv("LOCPATH", path_.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  // A copy would restore the state a second time, at the wrong moment.
  NumericLocaleRestorer(const NumericLocaleRestorer&) = delete;
  NumericLocaleRestorer& operator=(const NumericLocaleRestorer&) = delete;

 private:
  std::string locale_;
  std::string path_;
  bool hadPath_ = false;
};

TEST(ParseWeightArgument, IgnoresTheLocalesDecimalSeparator) {
  const TemporaryDirectory scratch;
  // Declared after scratch, so it is destroyed first: the locale is put back before the directory
  // object goes.
  const NumericLocaleRestorer restorer;
  if (!UseDecimalCommaLocale(scratch)) {
    GTEST_SKIP() << "no de_DE locale and no localedef to make one (Debian package locales)";
  }
  // Without a comma really in force, the checks below would prove nothing about the locale.
  ASSERT_EQ(std::string(localeconv()->decimal_point), ",");
  EXPECT_EQ(ParseWeightArgument("0.5"), 0.5);
  EXPECT_EQ(ParseWeightArgument("0,5"), 0.0);
  EXPECT_EQ(ParseWeightArgument("2d3"), 2000.0);
}

}  // namespace
