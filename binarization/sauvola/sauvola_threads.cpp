// How many threads and bands share the kernel's work.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "binarization/sauvola/sauvola_kernel.h"
#include "system/processors.h"

// Sizes the kernel's parallel work: a thread count from the request or the pixel count, capped by
// processors and rows, and a band count that changes once threads outnumber processors.
int ThreadsFor(std::int64_t width, std::int64_t height, int asked, int usable) {
  std::int64_t threads = asked;
  if (asked <= 0) {
    const std::int64_t pixels =
        std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0);
    // Sixteen times the cost gives 4 threads; less than one cost gives 0, which the final clamp
    // lifts to 1.
    threads = static_cast<std::int64_t>(
        std::sqrt(static_cast<double>(pixels / kSauvolaThreadCostPixels)));
  }
  return static_cast<int>(
      std::max<std::int64_t>(std::min<std::int64_t>({usable, threads, height}), 1));
}

int DefaultSauvolaThreads(int width, int height) {
  return ThreadsFor(width, height, 0, UsableProcessors());
}

std::int64_t BandsForThreads(int threads, int others, int usable) {
  // With 8 usable, 4 threads beside 5 others count as shared (9 > 8); a single thread never does.
  const bool shared = threads > 1 && static_cast<std::int64_t>(others) + threads > usable;
  return static_cast<std::int64_t>(std::max(threads, 1)) * (shared ? kBandsPerSharedThread : 1);
}
