// The thread count the environment sets, read alone and through a whole run of the tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "tool/options.h"

namespace {

TEST(ThreadSetting, OnlyAPositiveWholeNumberForcesACount) {
  struct Case {
    const char* text;
    int threads;
  };
  for (const Case& c :
       {Case{"1", 1}, Case{"7", 7}, Case{"0012", 12}, Case{"2147483647", 2147483647}, Case{"0", 0},
        Case{"", 0}, Case{"-3", 0}, Case{"+3", 0}, Case{" 3", 0}, Case{"3 ", 0}, Case{"3x", 0},
        Case{"2.5", 0}, Case{"2147483648", 0}, Case{"99999999999999999999", 0}, Case{"many", 0}}) {
    EXPECT_EQ(ParseThreadCount(c.text), c.threads) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParseThreadCount(nullptr), 0);
}

TEST(ThreadSetting, ReadFromTheEnvironment) {
  const char* before = std::getenv("LUMIVANE_THREADS");
  const std::string saved = before != nullptr ? before : "";
  setenv("LUMIVANE_THREADS", "5", 1);
  EXPECT_EQ(ThreadsFromEnvironment(), 5);
  unsetenv("LUMIVANE_THREADS");
  EXPECT_EQ(ThreadsFromEnvironment(), 0);
  if (before != nullptr) setenv("LUMIVANE_THREADS", saved.c_str(), 1);
}

// Inside the tool's sandbox, with any setting, the result is the oracle's.
TEST(ThreadSetting, TheToolDecidesAlikeWhateverTheSetting) {
  TemporaryDirectory dir;
  const GrayPicture gray = RandomPicture(61, 47, 12);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, MakeGrayBitmap(gray).get(), dir.File("page.png").c_str(), 0));
  const std::vector<std::uint8_t> expected = OracleSauvola(gray, 9, 0.25);
  for (const char* setting : {"1", "3", "7", "47", "500", "0", "lots"}) {
    ProcessLimits limits;
    limits.environment = {{"LUMIVANE_THREADS", setting}};
    const ProcessResult result =
        RunProcess({LUMIVANE_BINARY, "page.png", "9", "0.25"}, dir.path(), limits);
    EXPECT_EQ(result.status, 0) << setting;
    EXPECT_EQ(result.err, "") << setting;
    const Picture output(FreeImage_Load(FIF_TIFF, dir.File("filtered.tif").c_str(), 0));
    ASSERT_TRUE(output) << setting;
    EXPECT_EQ(ReadBits(output.get()), expected) << setting;
  }
}

}  // namespace
