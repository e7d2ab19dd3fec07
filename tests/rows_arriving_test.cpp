// The kernel following a source still being filled, from the last scan line up: it decides
// what it decides of the whole source, and reads no scan line before it has been told it is
// there. Each scan line lies on pages of its own, unreadable until it arrives: a read ahead
// of the rows is a fault.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binarization/sauvola/sauvola_kernel.h"

namespace {

// A source of height scan lines, each on a page of its own, that arrive from the last up to
// lastArriving, the rest never.
class ArrivingSource {
 public:
  ArrivingSource(int width, int height) : width_(width), height_(height) {
    pitch_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size_ = pitch_ * static_cast<std::size_t>(height);
    void* data = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data != MAP_FAILED) bytes_ = static_cast<std::uint8_t*>(data);
  }
  ~ArrivingSource() {
    if (feeder_.joinable()) feeder_.join();
    if (bytes_ != nullptr) munmap(bytes_, size_);
  }

  bool ok() const { return bytes_ != nullptr && static_cast<int>(pitch_) >= width_; }
  std::uint8_t* bytes() const { return bytes_; }
  std::size_t pitch() const { return pitch_; }

  // Closes every scan line, then opens them one by one beside the caller.
  void Feed(int lastArriving) {
    mprotect(bytes_, size_, PROT_NONE);
    feeder_ = std::thread([this, lastArriving] {
      for (int y = height_ - 1; y >= lastArriving; --y) {
        mprotect(bytes_ + static_cast<std::size_t>(y) * pitch_, pitch_, PROT_READ);
        std::lock_guard<std::mutex> lock(mutex_);
        filledFrom_ = y;
        changed_.notify_all();
        if (y % 7 == 0) std::this_thread::yield();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    });
  }

  static bool WaitFrom(void* context, int row) {
    auto* source = static_cast<ArrivingSource*>(context);
    std::unique_lock<std::mutex> lock(source->mutex_);
    source->changed_.wait_for(lock, std::chrono::seconds(30),
                              [&] { return source->filledFrom_ <= row || source->done_; });
    source->asked_.push_back(row);
    return source->filledFrom_ <= row;
  }

  std::vector<int> asked() const { return asked_; }

 private:
  int width_, height_;
  std::size_t pitch_ = 0, size_ = 0;
  std::uint8_t* bytes_ = nullptr;
  std::thread feeder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int filledFrom_ = INT32_MAX;
  bool done_ = false;
  std::vector<int> asked_;
};

struct Case {
  const char* name;
  int width, height, halfWindow, threads;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RowsArrivingTest : public testing::TestWithParam<Case> {};

void FillRandom(ArrivingSource* source, int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = source->bytes() + static_cast<std::size_t>(y) * source->pitch();
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(random() % 256);
  }
}

// What a case decided: of the whole source at once, and following its rows as they arrive.
struct Decided {
  bool whole = false, followed = false, asked = false;
  std::vector<std::uint8_t> wholeBits, followedBits;
};

// Decides the case's source whole, then as its rows arrive from the last up to lastArriving.
Decided Decide(const Case& c, int lastArriving) {
  Decided decided;
  ArrivingSource source(c.width, c.height);
  if (!source.ok()) return decided;
  FillRandom(&source, c.width, c.height, 17);
  const std::size_t dstPitch = static_cast<std::size_t>(c.width + 7) / 8;
  decided.wholeBits.assign(dstPitch * static_cast<std::size_t>(c.height), 0x55);
  decided.followedBits = decided.wholeBits;
  decided.whole = ThresholdSauvola(source.bytes(), source.pitch(), c.width, c.height, c.halfWindow,
                                   0.34, decided.wholeBits.data(), dstPitch, c.threads);
  const RowsArriving arriving{ArrivingSource::WaitFrom, &source};
  source.Feed(lastArriving);
  decided.followed =
      ThresholdSauvolaTelling(source.bytes(), source.pitch(), c.width, c.height, c.halfWindow, 0.34,
                              decided.followedBits.data(), dstPitch, c.threads, nullptr, &arriving);
  decided.asked = !source.asked().empty();
  return decided;
}

TEST_P(RowsArrivingTest, DecidesAsTheWholeSourceReadingOnlyRowsThatArrived) {
  const Decided decided = Decide(GetParam(), 0);
  ASSERT_TRUE(decided.whole);
  EXPECT_TRUE(decided.followed);
  EXPECT_EQ(decided.followedBits, decided.wholeBits);
  EXPECT_TRUE(decided.asked);
}

// Rows that never arrive fail the kernel, which reads none of them.
TEST_P(RowsArrivingTest, FailsWhereRowsNeverArrive) {
  const Decided decided = Decide(GetParam(), GetParam().height / 2);
  ASSERT_TRUE(decided.whole);
  EXPECT_FALSE(decided.followed);
}

INSTANTIATE_TEST_SUITE_P(Sources, RowsArrivingTest,
                         testing::Values(Case{"OneThread", 300, 200, 7, 1},
                                         Case{"TwoThreads", 300, 200, 7, 2},
                                         Case{"WindowTallerThanABand", 257, 120, 60, 3},
                                         Case{"NarrowWindowManyBands", 64, 500, 1, 4},
                                         Case{"WindowBeyondThePicture", 100, 37, 200, 2},
                                         Case{"WideRowsOfAByteAPixel", 4000, 64, 15, 2}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
