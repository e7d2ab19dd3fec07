// Where a run's wall time goes, step by step, in one process: the page decoded by FreeImage,
// binarized, its Group 4 strip encoded in pieces, the two together as the tool does them
// (each band encoded by the thread that binarized it), both by libtiff's encoder and by ours
// (their strips compared), and the whole result saved (the
// strip encoded again, written, read back, flushed to the disk and renamed). The threads
// are started beforehand, as the tool starts them while the decoder works. Each step is timed runs
// times, the steps of a round one after the other; medians are printed. With the process's start
// (time `lumivane --version`) and the decoder's jail (bench/jail_cost), these are the parts of a
// run of the tool. Usage: run_phases <runs> <page> [size weight]   writes phases.tif in the current
// directory
#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "binarization/bands.h"
#include "binarization/binarization.h"
#include "binarization/sauvola/sauvola_kernel.h"
#include "imaging/bitmap.h"
#include "output/g4_strip.h"
#include "output/tiff_result.h"
#include "system/processors.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

const std::uint8_t* TopDownRow(const void* page, std::uint32_t y) {
  auto* picture = static_cast<FIBITMAP*>(const_cast<void*>(page));
  return FreeImage_GetScanLine(picture, static_cast<int>(FreeImage_GetHeight(picture) - 1 - y));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fputs("usage: run_phases <runs> <page> [size weight]\n", stderr);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const int size = argc == 5 ? std::atoi(argv[3]) : 31;
  const double weight = argc == 5 ? std::atof(argv[4]) : 0.2;
  std::vector<double> decoding;
  std::vector<double> binarizing;
  std::vector<double> encoding;
  std::vector<double> together;
  std::vector<double> ours;
  std::vector<double> togetherOurs;
  std::vector<double> saving;
  const ReadyThreads ready(UsableProcessors() - 1);
  for (int run = 0; run < runs; ++run) {
    Clock::time_point start = Clock::now();
    const BitmapPtr page(FreeImage_Load(FreeImage_GetFileType(argv[2], 0), argv[2], 0));
    if (!page) return 1;
    decoding.push_back(Milliseconds(start));
    start = Clock::now();
    const BitmapPtr result(BinarizeSauvola(page.get(), size, weight));
    if (!result) return 1;
    binarizing.push_back(Milliseconds(start));
    const std::uint32_t width = FreeImage_GetWidth(result.get());
    const std::uint32_t height = FreeImage_GetHeight(result.get());
    const G4Picture picture{width, height, TopDownRow, result.get()};
    const int pieces = DefaultSauvolaThreads(static_cast<int>(width), static_cast<int>(height));
    std::vector<std::uint8_t> strip;
    std::vector<std::uint8_t> ourStrip;
    // Each encoder in turn, libtiff's and ours, on the same picture: alone, then as the
    // bands are decided.
    for (const G4Encoder encoder : {G4Encoder::kLibtiff, G4Encoder::kOurs}) {
      std::vector<std::uint8_t>* into = encoder == G4Encoder::kOurs ? &ourStrip : &strip;
      start = Clock::now();
      if (!EncodeG4Strip(picture, pieces, into, encoder)) return 1;
      (encoder == G4Encoder::kOurs ? ours : encoding).push_back(Milliseconds(start));
      start = Clock::now();
      {
        G4StripOfBands bands(encoder);
        const BandsDecided told = bands.Told();
        const BitmapPtr again(BinarizeSauvola(page.get(), size, weight, 0, &told));
        if (!again || !bands.Join(width, height, into)) return 1;
      }
      (encoder == G4Encoder::kOurs ? togetherOurs : together).push_back(Milliseconds(start));
    }
    if (ourStrip != strip) {
      std::fputs("run_phases: the two encoders' strips differ\n", stderr);
      return 1;
    }
    start = Clock::now();
    if (!SaveOutputImage(result.get(), "phases.tif")) return 1;
    saving.push_back(Milliseconds(start));
  }
  const double save = Median(saving);
  const double encode = Median(encoding);
  std::printf("runs: %d\n", runs);
  std::printf("decoding (FreeImage_Load): %.1f ms\n", Median(decoding));
  std::printf("binarizing: %.1f ms\n", Median(binarizing));
  std::printf("encoding the strip in pieces: %.1f ms\n", encode);
  std::printf("binarizing, each band encoded as it is done: %.1f ms\n", Median(together));
  std::printf("encoding the strip in pieces, our encoder: %.1f ms (libtiff's / ours: %.2f)\n",
              Median(ours), encode / Median(ours));
  std::printf("binarizing, each band encoded as it is done, our encoder: %.1f ms\n",
              Median(togetherOurs));
  std::printf(
      "saving: %.1f ms, of which beyond the encoding (write, read-back, fsync, rename): "
      "%.1f ms\n",
      save, save - encode);
  return 0;
}
