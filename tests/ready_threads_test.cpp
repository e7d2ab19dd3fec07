// The threads started ahead of the work, and lent to it: parts given to them run at the
// same time, before and after the threads are told to end, and the kernel decides alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "binarization/bands.h"
#include "binarization/sauvola/sauvola_kernel.h"
#include "support/oracle.h"
#include "support/pictures.h"

namespace {

// The threads this process runs, as the kernel lists them; 0 where it cannot tell.
int ThreadsOfThisProcess() {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    ++count;
  }
  return error ? 0 : count;
}

// Whether this process runs no more than count threads within ten seconds: threads told
// to end leave the kernel's list as they end, before anyone joins them.
bool ThreadsFallTo(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadsOfThisProcess() > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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
  const int before = ThreadsOfThisProcess();
  ASSERT_GT(before, 0);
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
    // Told to end, perhaps still running: lent no more.
    EXPECT_EQ(PartsThatMet(3), 3) << ready << " ready, told to end";
    // Gone, which nothing must lend any more.
    ASSERT_TRUE(ThreadsFallTo(before)) << ready << " ready: still running after 10 s";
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

}  // namespace
