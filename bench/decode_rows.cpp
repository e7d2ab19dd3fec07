// When a page's rows are there while FreeImage decodes it: the load of the page timed with
// its rows told as libpng fills them (jail/png_rows.h), against the same load untold, the two
// alternating. Prints, as medians over the runs with their least and greatest, the plain load,
// the told load (what telling the rows costs), and the moments, from the told load's start,
// at which its first row, a quarter, half, three quarters and all of its rows were filled,
// and its end. Work that needs only the rows filled can run in the window from the first row
// to the end. A format whose rows are not told (any but a PNG that is not interlaced) says so.
// Usage: decode_rows <runs> <page>
#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "jail/png_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The moment each row was told, by row.
class RowClock : public PngRowWatcher {
 public:
  void RowsFilled(unsigned char* const*, std::uint32_t rows, std::uint32_t height) override {
    if (moments.size() < height) moments.resize(height);
    moments[rows - 1] = Clock::now();
    told = rows;
  }

  std::vector<Clock::time_point> moments;
  std::uint32_t told = 0;
};

struct Figures {
  std::vector<double> plain, watched, first, quarter, half, threeQuarters, last;
};

void Print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-28s %8.2f ms  (%.2f to %.2f)\n", what, values[values.size() / 2], values.front(),
              values.back());
}

bool Round(FREE_IMAGE_FORMAT format, const char* path, Figures* figures) {
  const Clock::time_point plainStart = Clock::now();
  FIBITMAP* plain = FreeImage_Load(format, path, 0);
  const Clock::time_point plainEnd = Clock::now();
  if (plain == nullptr) return false;
  FreeImage_Unload(plain);
  RowClock clock;
  WatchPngRows(&clock);
  const Clock::time_point start = Clock::now();
  FIBITMAP* watched = FreeImage_Load(format, path, 0);
  const Clock::time_point end = Clock::now();
  WatchPngRows(nullptr);
  if (watched == nullptr) return false;
  FreeImage_Unload(watched);
  figures->plain.push_back(Milliseconds(plainStart, plainEnd));
  figures->watched.push_back(Milliseconds(start, end));
  const std::uint32_t rows = clock.told;
  if (rows == 0) return true;
  const auto at = [&](std::uint32_t row) { return Milliseconds(start, clock.moments[row]); };
  figures->first.push_back(at(0));
  figures->quarter.push_back(at(rows / 4));
  figures->half.push_back(at(rows / 2));
  figures->threeQuarters.push_back(at(rows * 3 / 4));
  figures->last.push_back(at(rows - 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: decode_rows <runs> <page>\n", stderr);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[2], 0);
  Figures figures;
  for (int run = 0; run < runs; ++run) {
    if (!Round(format, argv[2], &figures)) {
      std::fprintf(stderr, "cannot load %s\n", argv[2]);
      return 1;
    }
  }
  std::printf("%s, %d runs\n", argv[2], runs);
  Print("load", figures.plain);
  Print("load, rows told", figures.watched);
  if (figures.first.empty()) {
    std::puts("rows not told: not a PNG, or an interlaced one");
    return 0;
  }
  Print("first row filled", figures.first);
  Print("a quarter of the rows", figures.quarter);
  Print("half of the rows", figures.half);
  Print("three quarters of the rows", figures.threeQuarters);
  Print("every row", figures.last);
  return 0;
}
