// The thread count the environment sets, read alone and through a whole run of the tool;
// the threads started ahead of the work, and lent to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binarization/bands.h"
#include "binarization/sauvola_kernel.h"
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

// Parts that each wait for all the others before they end: they finish only if every part
// runs at the same time as every other, as a kernel's bands that wait for each other's
// sums need. Returns how many parts saw all the others arrive within a bounded wait.
int PartsThatMet(int parts) {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  std::atomic<int> met{0};
  const std::function<void(std::int64_t)> part = [&](std::int64_t) {
    std::unique_lock<std::mutex> lock(mutex);
    ++count;
    arrived.notify_all();
    if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= parts; })) ++met;
  };
  PartThreads workers;
  const std::int64_t started = workers.Start(parts, part);
  EXPECT_EQ(started, parts);
  part(0);
  for (std::int64_t rest = started; rest < parts; ++rest) part(rest);
  workers.Join();
  return met.load();
}

// Parts given to ready threads run at once, whether there are more ready threads than parts
// or fewer (new threads take the rest), while the ready threads are lent to another work
// already, once they were told to end, and once they are gone.
TEST(ReadyThreads, PartsRunAtTheSameTime) {
  for (const int ready : {0, 2, 5}) {
    ReadyThreads threads(ready);
    // Lent to a first work whose parts wait for a second, which gets none of them.
    std::atomic<int> inner{0};
    const std::function<void(std::int64_t)> outer = [&](std::int64_t part) {
      if (part == 1) inner = PartsThatMet(3);
    };
    PartThreads first;
    first.Start(2, outer);
    first.Join();
    EXPECT_EQ(inner.load(), 3) << ready << " ready";
    for (const int parts : {1, 2, 3, 6, 9}) {
      EXPECT_EQ(PartsThatMet(parts), parts) << parts << " parts, " << ready << " ready";
    }
    threads.End();
    // Time for the threads to have ended, which nothing must lend any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PartsThatMet(3), 3) << ready << " ready, ended";
  }
  EXPECT_EQ(PartsThatMet(4), 4);
}

// A kernel run on ready threads decides as one on threads of its own, with more bands than
// ready threads and fewer.
TEST(ReadyThreads, TheKernelDecidesAlikeOnThem) {
  const GrayPicture picture = TwoLevelPicture(301, 257, 40, 220, 5);
  const int pitch = (picture.width + 7) / 8;
  std::vector<std::uint8_t> alone(static_cast<std::size_t>(pitch * picture.height));
  ASSERT_TRUE(ThresholdSauvola(picture.pixels.data(), static_cast<std::size_t>(picture.width),
                               picture.width, picture.height, 30, 0.3, alone.data(),
                               static_cast<std::size_t>(pitch), 1));
  const ReadyThreads threads(3);
  for (const int bands : {2, 4, 7}) {
    std::vector<std::uint8_t> shared(alone.size(), 0);
    ASSERT_TRUE(ThresholdSauvola(picture.pixels.data(), static_cast<std::size_t>(picture.width),
                                 picture.width, picture.height, 30, 0.3, shared.data(),
                                 static_cast<std::size_t>(pitch), bands));
    EXPECT_EQ(shared, alone) << bands << " bands";
  }
}
