// The threads started ahead of the work, and lent to it: parts given to them run at the
// same time, before and after the threads are told to end, and the kernel decides alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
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

// The seconds that a step of the tests below may take, far more than any needs: one that
// waits for parts that no thread takes fails the test then, and does not hang it.
constexpr int kStepSeconds = 20;

// step() on a thread of its own, waited for for at most kStepSeconds: its result, or -1 where
// it has not returned by then. The thread is then left to itself, with the state it owns.
int Within(std::function<int()> step) {
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> done = result->get_future();
  std::thread([result, step = std::move(step)] { result->set_value(step()); }).detach();
  if (done.wait_for(std::chrono::seconds(kStepSeconds)) != std::future_status::ready) return -1;
  return done.get();
}

// Parts given to ready threads run at once, whether there are more ready threads than parts
// or fewer (new threads take the rest), while the ready threads are lent to another work
// already, once they were told to end, and once they are gone. Each step is bounded in time.
TEST(ReadyThreads, PartsRunAtTheSameTime) {
  const int before = ThreadsOfThisProcess();
  ASSERT_GT(before, 0);
  for (const int ready : {0, 2, 5}) {
    auto threads = std::make_unique<ReadyThreads>(ready);
    // A step that did not end may still use the threads: they are left to it, never ended.
    const auto bounded = [&threads](std::function<int()> step) {
      const int result = Within(std::move(step));
      if (result < 0) static_cast<void>(threads.release());
      return result;
    };
    const auto met = [&bounded](int parts) {
      return bounded([parts] { return PartsThatMet(parts); });
    };
    // Lent to a first work whose parts wait for a second, which gets none of them.
    const int inner = bounded([] {
      std::atomic<int> count{0};
      const std::function<void(std::int64_t)> outer = [&count](std::int64_t part) {
        if (part == 1) count = PartsThatMet(3);
      };
      PartThreads first;
      first.Start(2, outer);
      first.Join();
      return count.load();
    });
    ASSERT_GE(inner, 0) << ready << " ready: lent to a first work, not done after " << kStepSeconds
                        << " s";
    EXPECT_EQ(inner, 3) << ready << " ready";
    for (const int parts : {1, 2, 3, 6, 9}) {
      const int together = met(parts);
      ASSERT_GE(together, 0) << parts << " parts, " << ready << " ready: not done after "
                             << kStepSeconds << " s";
      EXPECT_EQ(together, parts) << parts << " parts, " << ready << " ready";
    }
    threads->End();
    // Told to end, perhaps still running: lent no more.
    const int afterEnd = met(3);
    ASSERT_GE(afterEnd, 0) << ready << " ready, told to end: not done after " << kStepSeconds
                           << " s";
    EXPECT_EQ(afterEnd, 3) << ready << " ready, told to end";
    // Gone, which nothing must lend any more.
    ASSERT_TRUE(ThreadsFallTo(before)) << ready << " ready: still running after 10 s";
    const int ended = met(3);
    ASSERT_GE(ended, 0) << ready << " ready, ended: not done after " << kStepSeconds << " s";
    EXPECT_EQ(ended, 3) << ready << " ready, ended";
  }
  const int last = Within([] { return PartsThatMet(4); });
  ASSERT_GE(last, 0) << "not done after " << kStepSeconds << " s";
  EXPECT_EQ(last, 4);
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
