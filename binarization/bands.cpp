/*
 * Shares rows out in bands that run at the same time, the calling thread taking the first.
 * RunInBands hands the other bands to a PartThreads, which borrows the waiting threads of the
 * process's ReadyThreads if they are free and starts new ones for the rest. Borrower and waiting
 * threads meet in Shared, whose mutex guards the part counters, while readyLock guards the pointer
 * to it and its lent flag. Parts refer to the caller's work function without copying it, so it
 * must outlive Join.
 */
#include "binarization/bands.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <new>

#include "binarization/sauvola/sauvola_kernel.h"

struct ReadyThreads::Shared {
  std::mutex mutex;
  std::condition_variable wake;      // a part to take, or the end
  std::condition_variable finished;  // every part handed out has run
  const std::function<void(std::int64_t)>* work = nullptr;
  std::int64_t next = 0;  // parts next to end - 1 are still to be taken
  std::int64_t end = 0;
  std::int64_t running = 0;
  int threads = 0;  // started so far
  bool ending = false;
  bool lent = false;  // under readyLock, not mutex

  // Holds the lock except while a part runs.
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return ending || next < end; });
      // Reached with no part left only when ending is set; parts still waiting are taken before
      // the thread ends.
      if (next >= end) return;
      const std::int64_t part = next++;
      // Counted before the lock is released, so Join cannot see all parts taken and none running
      // while this one is about to start.
      ++running;
      const std::function<void(std::int64_t)>* const task = work;
      lock.unlock();
      (*task)(part);
      lock.lock();
      if (--running == 0 && next >= end) finished.notify_all();
    }
  }
};

namespace {

// The ready threads of the process, and whether a PartThreads has them: under the lock.
std::mutex readyLock;
ReadyThreads::Shared* ready = nullptr;

// Null when there are no ready threads or another PartThreads has them; the caller then starts its
// own.
ReadyThreads::Shared* LendReady() {
  const std::lock_guard<std::mutex> lock(readyLock);
  if (ready == nullptr || ready->lent) return nullptr;
  ready->lent = true;
  return ready;
}

}  // namespace

ReadyThreads::ReadyThreads(int count) {
  if (count <= 0) return;
  {
    const std::lock_guard<std::mutex> lock(readyLock);
    // shared_ stays null, which turns End and the destructor of this object into no-ops.
    if (ready != nullptr) return;
    shared_ = new (std::nothrow) Shared;
    if (shared_ == nullptr) return;
    ready = shared_;
  }
  // One thread starts the others, so that the caller goes on at once; each serves as soon
  // as it runs.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits its creator's signal mask, so blocking everything here covers the
  // starter and, through it, the threads it starts. The caller's mask is put back below.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  count_ = count;
  try {
    threads_.reserve(static_cast<std::size_t>(count));
    started_ = pthread_create(
                   &starter_, nullptr,
                   [](void* threads) -> void* {
                     static_cast<ReadyThreads*>(threads)->StartThreads();
                     return nullptr;
                   },
                   this) == 0;
  } catch (const std::bad_alloc&) {
    // No memory for them: none are ready.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ReadyThreads::StartThreads() {
  for (int thread = 0; thread < count_; ++thread) {
    {
      const std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->ending) return;
    }
    pthread_t started{};
    const auto serve = [](void* shared) -> void* {
      static_cast<Shared*>(shared)->Serve();
      return nullptr;
    };
    // Out of threads: those started serve (the room for them was reserved).
    if (pthread_create(&started, nullptr, serve, shared_) != 0) return;
    threads_.push_back(started);
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    // Counted only once created, so Start never hands out more parts than there are threads to
    // take them.
    ++shared_->threads;
  }
}

void ReadyThreads::End() {
  if (shared_ == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(readyLock);
    // Withdrawn before ending is set, so no new PartThreads can borrow threads that are about to
    // stop.
    if (ready == shared_) ready = nullptr;
  }
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->ending = true;
  }
  shared_->wake.notify_all();
}

ReadyThreads::~ReadyThreads() {
  if (shared_ == nullptr) return;
  End();
  // The starter appends to threads_, so it must have finished before the list is walked.
  if (started_) pthread_join(starter_, nullptr);
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
  delete shared_;
}

std::int64_t PartThreads::Start(std::int64_t count, const std::function<void(std::int64_t)>& work) {
  std::int64_t part = 1;
  if (count <= part) return part;
  lent_ = LendReady();
  if (lent_ != nullptr) {
    {
      const std::lock_guard<std::mutex> lock(lent_->mutex);
      lent_->work = &work;
      lent_->next = part;
      // With 5 parts and 2 ready threads, next is 1 and end 3: those threads take parts 1 and 2,
      // and new ones take 3 and 4.
      lent_->end = std::min<std::int64_t>(count, part + lent_->threads);
      part = lent_->end;
    }
    lent_->wake.notify_all();
  }
  try {
    own_.reserve(own_.size() + static_cast<std::size_t>(count - part));
    // part is captured by value because the loop goes on changing it. If a thread fails to start,
    // part still names the one not started.
    for (; part < count; ++part) own_.emplace_back([&work, part] { work(part); });
  } catch (const std::exception&) {
    // Out of threads or memory for them: the caller takes the parts not started.
  }
  return part;
}

// A second call, such as the destructor's, finds nothing to wait for.
void PartThreads::Join() {
  for (std::thread& thread : own_) thread.join();
  own_.clear();
  if (lent_ == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(lent_->mutex);
    lent_->finished.wait(lock, [this] { return lent_->next >= lent_->end && lent_->running == 0; });
    lent_->work = nullptr;
  }
  const std::lock_guard<std::mutex> lock(readyLock);
  // Cleared last, once no part is running, so the next borrower cannot overwrite counters still in
  // use.
  lent_->lent = false;
  lent_ = nullptr;
}

int BandsWithinMemory(std::int64_t rows, std::int64_t asked, std::int64_t bandBytes) {
  const std::int64_t fit = kBandsMemoryBytes / std::max<std::int64_t>(bandBytes, 1);
  return static_cast<int>(std::max<std::int64_t>(std::min({asked, rows, fit}), 1));
}

// For a width of 1000 a band counts as 64000 + 131072 = 195072 bytes, so at most 344 bands fit in
// the 64 MiB.
int BandsFor(int width, int rows, int threads) {
  if (rows <= 0) return 1;
  if (threads <= 0) threads = DefaultSauvolaThreads(std::max(width, 1), rows);
  return BandsWithinMemory(rows, threads,
                           kMethodBandBytesPerColumn * std::max(width, 1) + kMethodBandBytes);
}

bool RunInBands(int rows, int bands, const std::function<bool(int, int, int)>& work) {
  if (rows <= 0) return true;
  bands = std::max(std::min(bands, rows), 1);
  // Bytes rather than bool, whose vector packs bits: each band can then write its own element
  // without a race.
  std::vector<std::uint8_t> done(static_cast<std::size_t>(bands), 0);
  const std::function<void(std::int64_t)> run = [&](std::int64_t part) {
    const int band = static_cast<int>(part);
    // The rounding mode belongs to the thread, so each band sets it where it runs.
    const NearestRounding rounding;
    done[static_cast<std::size_t>(band)] =
        work(band, FirstRowOfBand(rows, bands, band), FirstRowOfBand(rows, bands, band + 1)) ? 1
                                                                                             : 0;
  };
  // Declared after done and run, so that if the work throws on this thread, the destructor joins
  // the others before those are destroyed.
  PartThreads workers;
  const std::int64_t started = workers.Start(bands, run);
  run(0);
  for (std::int64_t band = started; band < bands; ++band) run(band);
  workers.Join();
  return std::all_of(done.begin(), done.end(), [](std::uint8_t d) { return d != 0; });
}
