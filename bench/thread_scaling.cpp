// The kernel alone on 1, 2, 4, 8 and all usable threads: nanoseconds per pixel, fastest of
// several runs, and the speed-up over one thread; beside them the processor time of all
// threads per pixel, least of the runs, and one thread's over it: what the threads cost in
// work, which a machine busy with other processes changes far less than the wall time. "pays" mode
// instead times square pictures of growing size on one thread and on all, to show from where
// threads pay. --window sets the window's side (31 by default), --threads one thread count instead
// of the list. Usage: thread_scaling [--window SIDE] [--threads N] <a4 | a4-600 | SIDE>...
//        thread_scaling pays
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "binarization/sauvola/sauvola_kernel.h"
#include "synthetic_page.h"
#include "system/processors.h"

namespace {

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

Gray Make(const std::string& name) {
  Gray gray;
  if (name == "a4" || name == "a4-600") {
    FIBITMAP* page = MakeSyntheticPage(name == "a4" ? 300 : 600, true);
    gray.width = static_cast<int>(FreeImage_GetWidth(page));
    gray.height = static_cast<int>(FreeImage_GetHeight(page));
    gray.pixels.resize(static_cast<std::size_t>(gray.width) *
                       static_cast<std::size_t>(gray.height));
    for (int y = 0; y < gray.height; ++y) {
      std::memcpy(&gray.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(gray.width)],
                  FreeImage_GetScanLine(page, y), static_cast<std::size_t>(gray.width));
    }
    FreeImage_Unload(page);
    return gray;
  }
  gray.width = gray.height = std::atoi(name.c_str());
  gray.pixels.resize(static_cast<std::size_t>(gray.width) * static_cast<std::size_t>(gray.height));
  for (int y = 0; y < gray.height; ++y) {
    for (int x = 0; x < gray.width; ++x) {
      gray.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(gray.width) +
                  static_cast<std::size_t>(x)] =
          static_cast<std::uint8_t>(((x / 7) ^ (y / 11)) * 37 + 90);
    }
  }
  return gray;
}

// The process's processor time so far, in seconds.
double ProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
  double seconds = 1e30;           // wall time, fastest of the runs
  double processorSeconds = 1e30;  // processor time of all threads, least of the runs
};

Timing Time(const Gray& gray, int threads, int runs, std::vector<std::uint8_t>& out,
            int window = 31) {
  const std::size_t pitch = (static_cast<std::size_t>(gray.width) + 7) / 8;
  out.resize(pitch * static_cast<std::size_t>(gray.height));
  Timing best;
  for (int run = 0; run < runs; ++run) {
    const double processorStart = ProcessorSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (!ThresholdSauvola(gray.pixels.data(), static_cast<std::size_t>(gray.width), gray.width,
                          gray.height, window / 2, 0.2, out.data(), pitch, threads)) {
      std::fputs("kernel failed\n", stderr);
      std::exit(1);
    }
    best.seconds =
        std::min(best.seconds,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    best.processorSeconds = std::min(best.processorSeconds, ProcessorSeconds() - processorStart);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int all = UsableProcessors();
  std::vector<std::uint8_t> out;
  if (argc == 2 && std::strcmp(argv[1], "pays") == 0) {
    std::printf("window 31, usable processors %d; microseconds, fastest of 30 runs, alternating\n",
                all);
    std::printf("%6s %9s %9s %9s %9s %9s %9s %9s\n", "side", "1", "2", "3", "4", "8", "all",
                "default");
    for (int side : {128, 181, 256, 362, 512, 724, 1024, 1448, 2048}) {
      const Gray gray = Make(std::to_string(side));
      const int counts[] = {1, 2, 3, 4, 8, all, 0};
      double best[7];
      std::fill(best, best + 7, 1e30);
      for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 7; ++i) {
          best[i] = std::min(best[i], Time(gray, counts[i], 1, out).seconds);
        }
      }
      std::printf("%6d", side);
      for (double b : best) std::printf(" %9.1f", b * 1e6);
      std::printf("   default %d threads\n", DefaultSauvolaThreads(side, side));
    }
    return 0;
  }
  int window = 31;
  int only = 0;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (std::strcmp(argv[first], "--window") == 0) {
      window = std::atoi(argv[first + 1]);
    } else if (std::strcmp(argv[first], "--threads") == 0) {
      only = std::atoi(argv[first + 1]);
    } else {
      break;
    }
  }
  std::vector<int> counts = {1, 2, 4, 8, all};
  if (only > 0) counts = {only};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int c) { return c > all; }),
               counts.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::printf("window %d, weight 0.2, usable processors %d; ns per pixel, fastest of the runs\n",
              window, all);
  for (int i = first; i < argc; ++i) {
    const Gray gray = Make(argv[i]);
    const double pixels = static_cast<double>(gray.width) * gray.height;
    const int runs = pixels > 1e9 ? 2 : 10;
    Timing single;
    for (int threads : counts) {
      const Timing timing = Time(gray, threads, runs, out, window);
      if (threads == counts.front()) single = timing;
      std::printf(
          "%-8s %6d by %-6d threads %3d: %7.3f ns/px, speed-up %5.2f; processor %7.3f "
          "ns/px, work efficiency %5.3f\n",
          argv[i], gray.width, gray.height, threads, timing.seconds * 1e9 / pixels,
          single.seconds / timing.seconds, timing.processorSeconds * 1e9 / pixels,
          single.processorSeconds / timing.processorSeconds);
    }
  }
  return 0;
}
