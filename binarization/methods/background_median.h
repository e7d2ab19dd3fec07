#ifndef LUMIVANE_BINARIZATION_METHODS_BACKGROUND_MEDIAN_H
#define LUMIVANE_BINARIZATION_METHODS_BACKGROUND_MEDIAN_H

// The medians of the normalised method's background (background_otsu.h): the page reduced
// by the lower medians of its blocks, and the lower median of every cell's window of the
// reduced page. Knows nothing of any picture library.

#include <cstddef>
#include <cstdint>

// The reduced page: cell (i, j) of cells (ceil(width / factor) to a row, ceil(height /
// factor) rows, packed) is the lower median of the factor by factor block at (j * factor,
// i * factor), clipped at the right and bottom edges: the value of rank floor((n - 1) / 2)
// from 0 of its n pixels in ascending order. src: width by height, scan lines pitch bytes
// apart. Rows of cells shared in bands for threads (as ThresholdSauvola counts them); the
// result is the same for every count. False for a factor below 1, a negative size or
// thread count, or when memory cannot be obtained (f * f bytes a band).
bool ReduceByMedians(const std::uint8_t* src, std::size_t pitch, int width, int height, int factor,
                     std::uint8_t* cells, int threads);

// The lower median of all count values (count at least 1), by their histogram.
std::uint8_t LowerMedianOf(const std::uint8_t* values, std::size_t count);

// A histogram of bytes counted in eight tables taken in turn, so that a run of one value
// does not wait on one counter; the tables' 32-bit counts are added into 64-bit ones before
// any could pass its largest value. Some 10 KB.
class ByteHistogram {
 public:
  void Add(const std::uint8_t* values, std::size_t count);
  // counts[v] += how many of the values added were v.
  void AddTo(std::uint64_t counts[256]);

 private:
  static constexpr std::size_t kTurns = 8;
  void Flush();
  std::uint32_t turns_[kTurns][256] = {};
  std::uint64_t pending_ = 0;  // values in the tables
  std::uint64_t totals_[256] = {};
};

#endif
