#ifndef LUMIVANE_BINARIZATION_BANDS_H
#define LUMIVANE_BINARIZATION_BANDS_H

// Work shared out in bands of consecutive rows, by the kernel, the methods and the result's
// encoder, the threads that take it, and the arithmetic the methods compute in. Knows
// nothing of any picture library.

#include <pthread.h>

#include <cfenv>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The working memory that a picture's bands hold at once, whatever count of them is asked:
// each band has buffers of its own a row wide, so a count far above the processors would
// otherwise grow without bound (at 80 bytes a column, 15 bands of a 600 dpi A4 page hold
// 6 MB; 7000 of them held 3 GB). A band that alone needs more is still decided.
constexpr std::int64_t kBandsMemoryBytes = std::int64_t{64} << 20;

// The bands that rows rows are shared in when asked bands are asked for and each holds
// bandBytes of working memory: asked, but no more than the rows nor than kBandsMemoryBytes
// holds (its quotient by bandBytes), and at least 1.
int BandsWithinMemory(std::int64_t rows, std::int64_t asked, std::int64_t bandBytes);

// How many bands a width by rows picture is shared in on threads threads by the methods:
// no more than the rows, and for 0 threads DefaultSauvolaThreads, within kBandsMemoryBytes
// at kMethodBandBytesPerColumn a column and kMethodBandBytes more a band. At least 1 for a
// picture with rows.
int BandsFor(int width, int rows, int threads);
constexpr std::int64_t kMethodBandBytesPerColumn = 64;
constexpr std::int64_t kMethodBandBytes = std::int64_t{128} << 10;

// Runs work(band, firstRow, endRow) for bands bands of consecutive rows covering 0 to
// rows - 1, each on a thread of its own but the first, which runs on the calling thread. A
// band whose thread cannot be started runs on the calling thread too. True when every work
// returned true.
bool RunInBands(int rows, int bands, const std::function<bool(int, int, int)>& work);

// Threads started ahead of the work they will share, for example while a run waits for its
// picture, and lent to every PartThreads of the process for as long as the object lives:
// the parts then cost a wake-up each, not a thread's start. The threads take no signals,
// which stay with the threads the program started, and are ended and joined by the
// destructor. One at a time: a second while the first lives starts nothing.
class ReadyThreads {
 public:
  // Starts up to count threads (fewer where no more can be had; none for 0 or less),
  // without waiting for them: a thread of the object's starts them, and each is lent as
  // soon as it runs.
  explicit ReadyThreads(int count);
  ~ReadyThreads();
  ReadyThreads(const ReadyThreads&) = delete;
  ReadyThreads& operator=(const ReadyThreads&) = delete;

  // Lends the threads no more and tells them to end, without waiting for them, so that
  // they end beside what the caller does next; the destructor still joins them. While the
  // threads are lent, only once the parts are joined.
  void End();

  struct Shared;

 private:
  void StartThreads();

  Shared* shared_ = nullptr;  // null when another ReadyThreads lives
  int count_ = 0;
  // Plain POSIX threads, whose start involves no object of a dynamic type (which a
  // sanitizer's checks would look up, with descriptors the run may have none of).
  pthread_t starter_{};
  bool started_ = false;
  std::vector<pthread_t> threads_;  // the starter's until it ends
};

// Parts 1 to count - 1 of some work, each on a thread of its own, at the same time: the
// ready threads as far as there are idle ones, new threads for the rest. The destructor
// waits for every part started.
class PartThreads {
 public:
  PartThreads() = default;
  ~PartThreads() { Join(); }
  PartThreads(const PartThreads&) = delete;
  PartThreads& operator=(const PartThreads&) = delete;

  // Starts work(part) for part = 1, 2, ..., count - 1, each on a thread of its own, until
  // one cannot be had (out of threads or memory). Returns the first part not started:
  // count when all were (1 for fewer than 2 parts). The caller runs part 0 and those not
  // started itself. work must stay valid until Join. Once for each object.
  std::int64_t Start(std::int64_t count, const std::function<void(std::int64_t)>& work);

  // Waits for every part started.
  void Join();

 private:
  ReadyThreads::Shared* lent_ = nullptr;  // the ready threads, while the parts use them
  std::vector<std::thread> own_;
};

// The first row of band of bands over rows.
inline int FirstRowOfBand(int rows, int bands, int band) {
  return static_cast<int>(static_cast<std::int64_t>(rows) * band / bands);
}

// Writes the decisions of a row of width pixels into out, one bit per pixel (bit 7 - x % 8
// of byte x / 8, set for white), white(x) deciding pixel x; the bits past the last column
// keep their value. A byte at a time: the decisions of a byte are gathered first.
template <typename White>
void PackRow(std::uint8_t* out, int width, White white) {
  const int whole = width / 8;
  for (int b = 0; b < whole; ++b) {
    unsigned byte = 0;
    for (int bit = 0; bit < 8; ++bit) byte = (byte << 1) | (white(b * 8 + bit) ? 1u : 0u);
    out[b] = static_cast<std::uint8_t>(byte);
  }
  const int rest = width - whole * 8;
  if (rest == 0) return;
  unsigned byte = 0;
  for (int bit = 0; bit < rest; ++bit) byte = (byte << 1) | (white(whole * 8 + bit) ? 1u : 0u);
  const unsigned kept = 0xffu >> rest;
  out[whole] = static_cast<std::uint8_t>((out[whole] & kept) | (byte << (8 - rest)));
}

// For its lifetime the thread rounds to nearest, as the methods' results assume; the
// caller's rounding mode comes back at the end.
class NearestRounding {
 public:
  NearestRounding() : caller_(std::fegetround()) { std::fesetround(FE_TONEAREST); }
  ~NearestRounding() { std::fesetround(caller_); }
  NearestRounding(const NearestRounding&) = delete;
  NearestRounding& operator=(const NearestRounding&) = delete;

 private:
  int caller_;
};

#endif
