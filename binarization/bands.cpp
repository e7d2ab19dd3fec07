#include "binarization/bands.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "binarization/sauvola_kernel.h"

int BandsFor(int width, int rows, int threads) {
  if (rows <= 0) return 1;
  if (threads <= 0) threads = DefaultSauvolaThreads(std::max(width, 1), rows);
  return std::max(std::min(threads, rows), 1);
}

bool RunInBands(int rows, int bands, const std::function<bool(int, int, int)>& work) {
  if (rows <= 0) return true;
  bands = std::max(std::min(bands, rows), 1);
  std::vector<std::uint8_t> done(static_cast<std::size_t>(bands), 0);
  auto run = [&](int band) {
    const NearestRounding rounding;
    done[static_cast<std::size_t>(band)] =
        work(band, FirstRowOfBand(rows, bands, band), FirstRowOfBand(rows, bands, band + 1)) ? 1
                                                                                             : 0;
  };
  std::vector<std::thread> workers;
  int started = 1;
  try {
    workers.reserve(static_cast<std::size_t>(bands - 1));
    for (; started < bands; ++started) workers.emplace_back(run, started);
  } catch (const std::exception&) {
    // Out of threads or memory for them: the calling thread takes the remaining bands.
  }
  run(0);
  for (int band = started; band < bands; ++band) run(band);
  for (std::thread& worker : workers) worker.join();
  return std::all_of(done.begin(), done.end(), [](std::uint8_t d) { return d != 0; });
}
