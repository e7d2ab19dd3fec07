// Writes COUNT different pages as PNG files DIR/page-0000.png, page-0001.png, ... for the
// cluster recipes and their benchmark.
//   make_pages DIR COUNT WIDTH HEIGHT     faint strokes on bright paper, one seed a page
//   make_pages DIR COUNT SOURCE           copies of an 8-bit gray SOURCE picture, each with
//                                         its number written into the first pixels
#include <FreeImage.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/pictures.h"

namespace {

bool SavePage(const std::string& dir, int index, FIBITMAP* page) {
  char name[32];
  std::snprintf(name, sizeof name, "/page-%04d.png", index);
  const std::string path = dir + name;
  if (!FreeImage_Save(FIF_PNG, page, path.c_str(), PNG_Z_BEST_SPEED)) {
    std::fprintf(stderr, "make_pages: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: make_pages DIR COUNT WIDTH HEIGHT | make_pages DIR COUNT SOURCE\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  Picture source;
  int width = 0;
  int height = 0;
  if (argc == 4) {
    source.reset(FreeImage_Load(FreeImage_GetFileType(argv[3], 0), argv[3], 0));
    if (!source || FreeImage_GetBPP(source.get()) != 8) {
      std::fprintf(stderr, "make_pages: %s is not an 8-bit picture\n", argv[3]);
      return 1;
    }
  } else {
    width = std::atoi(argv[3]);
    height = std::atoi(argv[4]);
  }
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (int index = next++; index < count && !failed; index = next++) {
      Picture page;
      if (source) {
        page.reset(FreeImage_Clone(source.get()));
        BYTE* row = FreeImage_GetScanLine(page.get(), 0);
        for (int bit = 0; bit < 16; ++bit) row[bit] = (index >> bit) & 1 ? 0 : 255;
      } else {
        page = MakeGrayBitmap(BrightPicture(width, height, static_cast<unsigned>(index) + 1));
      }
      if (!SavePage(dir, index, page.get())) failed = true;
    }
  };
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  return failed ? 1 : 0;
}
