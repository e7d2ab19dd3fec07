/*
 * Turns a gray picture of one byte per pixel into black and white, comparing each pixel with a
 * threshold drawn from the mean and spread of the window around it. BuildLiteralTables first sums
 * the pixels and their squares, so that the main loop gets a window's sums from at most four cells
 * of each area table, whatever the window's size. The tables live for one call and must be
 * released by hand on the way out.
 */
#include "literal_sauvola.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace {

// The four summed-area tables of 32-bit cells, allocated afresh: the sums along each row of
// the values and of their squares, then down the columns of those. All null when any
// allocation fails.
struct LiteralTables {
  std::uint32_t* rowSum = nullptr;
  std::uint32_t* rowSquareSum = nullptr;
  std::uint32_t* areaSum = nullptr;
  std::uint32_t* areaSquareSum = nullptr;

  // The struct has no destructor and its copies share the arrays, so just one copy may call this.
  // Null pointers are fine for delete[].
  void Free() {
    delete[] rowSum;
    delete[] rowSquareSum;
    delete[] areaSum;
    delete[] areaSquareSum;
    rowSum = rowSquareSum = areaSum = areaSquareSum = nullptr;
  }
};

LiteralTables BuildLiteralTables(const BYTE* src, unsigned srcPitch, int width, int height) {
  LiteralTables tables;
  const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  tables.rowSum = new (std::nothrow) std::uint32_t[cells];
  tables.rowSquareSum = new (std::nothrow) std::uint32_t[cells];
  tables.areaSum = new (std::nothrow) std::uint32_t[cells];
  tables.areaSquareSum = new (std::nothrow) std::uint32_t[cells];
  // Freeing all four also nulls areaSum, the one pointer the caller tests.
  if (!tables.rowSum || !tables.rowSquareSum || !tables.areaSum || !tables.areaSquareSum) {
    tables.Free();
    return tables;
  }
  std::uint32_t* rowSum = tables.rowSum;
  std::uint32_t* rowSquareSum = tables.rowSquareSum;
  std::uint32_t* areaSum = tables.areaSum;
  std::uint32_t* areaSquareSum = tables.areaSquareSum;
  auto at = [width](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
  };
  for (int y = 0; y < height; ++y) {
    const BYTE* row = src + static_cast<std::size_t>(y) * srcPitch;
    rowSum[at(0, y)] = row[0];
    rowSquareSum[at(0, y)] = static_cast<std::uint32_t>(row[0]) * row[0];
    for (int x = 1; x < width; ++x) {
      rowSum[at(x, y)] = rowSum[at(x - 1, y)] + row[x];
      rowSquareSum[at(x, y)] =
          rowSquareSum[at(x - 1, y)] + static_cast<std::uint32_t>(row[x]) * row[x];
    }
  }
  for (int x = 0; x < width; ++x) {
    areaSum[at(x, 0)] = rowSum[at(x, 0)];
    areaSquareSum[at(x, 0)] = rowSquareSum[at(x, 0)];
  }
  // Each cell ends up with the sum from the top-left corner through (x, y) inclusive: rows 1 2 and
  // 3 4 give row sums 1 3 and 3 7, then area sums 1 3 and 4 10.
  for (int y = 1; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      areaSum[at(x, y)] = areaSum[at(x, y - 1)] + rowSum[at(x, y)];
      areaSquareSum[at(x, y)] = areaSquareSum[at(x, y - 1)] + rowSquareSum[at(x, y)];
    }
  }
  return tables;
}

}  // namespace

FIBITMAP* BinarizeSauvolaLiteral(FIBITMAP* source, int size, double weight) {
  const int width = static_cast<int>(FreeImage_GetWidth(source));
  const int height = static_cast<int>(FreeImage_GetHeight(source));
  const unsigned srcPitch = FreeImage_GetPitch(source);
  const BYTE* src = FreeImage_GetBits(source);
  FIBITMAP* output = FreeImage_Allocate(width, height, 1);
  if (output == nullptr) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(output);
  // Index 0 is black and 1 white, so a set bit below means white.
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  const unsigned dstPitch = FreeImage_GetPitch(output);
  BYTE* dst = FreeImage_GetBits(output);
  // The window spans 2 * half + 1 pixels, so sizes 30 and 31 both give 31.
  const int half = size >> 1;

  LiteralTables tables = BuildLiteralTables(src, srcPitch, width, height);
  if (tables.areaSum == nullptr) {
    FreeImage_Unload(output);
    return nullptr;
  }
  const std::uint32_t* areaSum = tables.areaSum;
  const std::uint32_t* areaSquareSum = tables.areaSquareSum;
  auto at = [width](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
  };
  // Corners are inclusive; the part above and left is subtracted twice, so it is added back. In
  // the 2 by 2 example, pixel (1, 1) alone is 10 - 4 - 3 + 1 = 4. The tests keep indexes from
  // going below zero.
  auto windowSum = [&](const std::uint32_t* t, int x0, int y0, int x1, int y1) {
    std::uint32_t s = t[at(x1, y1)];
    if (x0 > 0) s -= t[at(x0 - 1, y1)];
    if (y0 > 0) s -= t[at(x1, y0 - 1)];
    if (x0 > 0 && y0 > 0) s += t[at(x0 - 1, y0 - 1)];
    return s;
  };
  for (int y = 0; y < height; ++y) {
    const BYTE* row = src + static_cast<std::size_t>(y) * srcPitch;
    BYTE* out = dst + static_cast<std::size_t>(y) * dstPitch;
    const int y0 = y - half < 0 ? 0 : y - half;
    const int y1 = y + half > height - 1 ? height - 1 : y + half;
    for (int x = 0; x < width; ++x) {
      const int x0 = x - half < 0 ? 0 : x - half;
      const int x1 = x + half > width - 1 ? width - 1 : x + half;
      // Windows are clipped at the edges, so the count varies with position.
      const double area = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
      const double s1 = windowSum(areaSum, x0, y0, x1, y1);
      const double s2 = windowSum(areaSquareSum, x0, y0, x1, y1);
      const double mean = s1 / area;
      // Sample variance, from the sums alone: pixels 100 and 200 give (50000 - 300 * 300 / 2) / 1
      // = 5000.
      const double variance = (s2 - s1 * s1 / area) / (area - 1);
      const double deviation = std::sqrt(variance);
      // The factor is 1/128: with weight 0.2, mean 200 and deviation 64, the threshold is (0.5 -
      // 1) * 0.2 + 1 = 0.9 of the mean, 180.
      const double threshold = ((deviation * 0.0078125 - 1) * weight + 1) * mean;
      // The leftmost pixel is the highest bit: x = 10 is 0x20 in byte 1.
      const auto mask = static_cast<BYTE>(0x80u >> (x & 7));
      // A pixel equal to its threshold turns white.
      if (threshold > row[x]) {
        out[x >> 3] = static_cast<BYTE>(out[x >> 3] & ~mask);
      } else {
        out[x >> 3] = static_cast<BYTE>(out[x >> 3] | mask);
      }
    }
  }
  tables.Free();
  FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(source));
  return output;
}
