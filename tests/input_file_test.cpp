// The input is read as the library's decoders expect of fread, fseek and ftell.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "input/input_file.h"
#include "support/process.h"

namespace {

// Random reads and seeks, the same on the tool's input and on stdio, must give the same bytes
// in the same buffers (what a short read leaves unfilled included), counts and positions.
TEST(InputFile, ReadsSeeksAndTellsAsStdioDoes) {
  const TemporaryDirectory dir;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 131) % 251);
  std::ofstream(dir.File("input"), std::ios::binary) << bytes;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    InputFile input;
    int error = 0;
    ASSERT_EQ(input.Open(dir.File("input").c_str(), &error), InputOpening::kOpened);
    FILE* file = std::fopen(dir.File("input").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::mt19937 random(seed);
    for (int step = 0; step < 300; ++step) {
      const int what = static_cast<int>(random() % 4);
      if (what == 0) {
        // Anywhere, past the end too.
        const long offset = static_cast<long>(random() % (bytes.size() + 70000));
        const int origin = static_cast<int>(random() % 3);
        const long signedOffset = origin == SEEK_SET ? offset : offset - 100000;
        ASSERT_EQ(input.Seek(signedOffset, origin) == 0,
                  std::fseek(file, signedOffset, origin) == 0)
            << "seed " << seed << " step " << step;
      } else {
        const std::size_t size = 1 + random() % 8;
        const std::size_t count = what == 1 ? 1 + random() % 70000 : 1 + random() % 300;
        std::vector<unsigned char> ours(size * count, 0xA5);
        std::vector<unsigned char> theirs(size * count, 0xA5);
        ASSERT_EQ(input.Read(ours.data(), size, count),
                  std::fread(theirs.data(), size, count, file))
            << "seed " << seed << " step " << step;
        ASSERT_EQ(ours, theirs) << "seed " << seed << " step " << step;
      }
      ASSERT_EQ(input.Tell(), std::ftell(file)) << "seed " << seed << " step " << step;
    }
    std::fclose(file);
  }
}

}  // namespace
