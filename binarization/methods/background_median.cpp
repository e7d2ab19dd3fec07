#include "binarization/methods/background_median.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "binarization/bands.h"
#include "binarization/methods/background_otsu.h"
#include "binarization/methods/window_statistics.h"

namespace {

constexpr int kLevels = 256;

int CeilDiv(int a, int b) { return static_cast<int>((static_cast<std::int64_t>(a) + b - 1) / b); }

// A block's pixels are gathered in whole groups of kGroup, the last one filled with 255,
// which no count below a level up to 255 includes.
constexpr std::size_t kGroup = 16;

constexpr std::size_t InGroups(std::size_t n) { return (n + kGroup - 1) / kGroup * kGroup; }

// How many of the values (in whole groups) lie below level (1 to 255).
std::size_t CountBelow(const std::uint8_t* values, std::size_t groups, unsigned level) {
#if defined(__SSE2__)
  // Unsigned bytes compared as signed ones with their top bits flipped; each lane counts up
  // to 255 groups before its counts are summed.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i bound = _mm_set1_epi8(static_cast<char>(level ^ 0x80u));
  const __m128i zero = _mm_setzero_si128();
  std::size_t below = 0;
  for (std::size_t first = 0; first < groups;) {
    const std::size_t end = std::min(groups, first + 255);
    __m128i lanes = zero;
    for (std::size_t g = first; g < end; ++g) {
      const __m128i v = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + g * kGroup)), flip);
      lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, bound));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    below += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    first = end;
  }
  return below;
#else
  std::size_t below = 0;
  for (std::size_t k = 0; k < groups * kGroup; ++k) below += values[k] < level;
  return below;
#endif
}

#if defined(__SSE2__)
// The blocks of up to kFewGroups groups are held in registers while their median is found.
constexpr std::size_t kFewGroups = 4;

// LowerMedian of at most kFewGroups groups: the groups past the last as 255, which no
// count includes.
std::uint8_t LowerMedianOfFew(const std::uint8_t* values, std::size_t groups, std::size_t rank) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i zero = _mm_setzero_si128();
  __m128i held[kFewGroups];
  for (std::size_t g = 0; g < kFewGroups; ++g) {
    held[g] =
        g < groups
            ? _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + g * kGroup)),
                            flip)
            : _mm_xor_si128(_mm_set1_epi8(-1), flip);
  }
  unsigned median = 0;
  for (unsigned bit = 128; bit != 0; bit >>= 1) {
    const __m128i bound = _mm_set1_epi8(static_cast<char>((median | bit) ^ 0x80u));
    __m128i lanes = zero;
    for (const __m128i& v : held) lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, bound));
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    const auto below = static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                       static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    if (below <= rank) median |= bit;
  }
  return static_cast<std::uint8_t>(median);
}
#endif

// The lower median of n values (n at least 1), laid out in whole groups (InGroups(n) bytes,
// those past n 255): the largest level with at most floor((n - 1) / 2) values below it,
// found a bit at a time from the top.
std::uint8_t LowerMedian(const std::uint8_t* values, std::size_t n) {
  const std::size_t rank = (n - 1) / 2;
#if defined(__SSE2__)
  if (InGroups(n) / kGroup <= kFewGroups)
    return LowerMedianOfFew(values, InGroups(n) / kGroup, rank);
#endif
  const std::size_t groups = InGroups(n) / kGroup;
  unsigned median = 0;
  for (unsigned bit = 128; bit != 0; bit >>= 1) {
    if (CountBelow(values, groups, median | bit) <= rank) median |= bit;
  }
  return static_cast<std::uint8_t>(median);
}

// The second smallest of four: of two pairs, the larger of their minima or the smaller of
// their maxima, whichever is smaller (whichever way the four are paired).
inline std::uint8_t SecondOfFour(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t minima = std::max(std::min(a, b), std::min(c, d));
  const std::uint8_t maxima = std::min(std::max(a, b), std::max(c, d));
  return std::min(minima, maxima);
}

// The lower median of the block of cell (i, j), gathered into block (InGroups(f * f) bytes).
std::uint8_t BlockMedian(const GrayView& page, int factor, int i, int j, std::uint8_t* block) {
  const int top = i * factor;
  const int bottom = std::min(top + factor, page.height);
  const int left = j * factor;
  const auto columns = static_cast<std::size_t>(std::min(left + factor, page.width) - left);
  std::size_t n = 0;
  for (int y = top; y < bottom; ++y) {
    std::memcpy(block + n, page.Row(y) + left, columns);
    n += columns;
  }
  std::memset(block + n, 255, InGroups(n) - n);
  return LowerMedian(block, n);
}

// Cell row i of factor 2: each whole block's four pixels paired down its columns.
void PairedRow(const GrayView& page, int i, std::uint8_t* out) {
  const std::uint8_t* __restrict upper = page.Row(2 * i);
  const std::uint8_t* __restrict lower = page.Row(2 * i + 1);
  const int whole = page.width / 2;
  for (int j = 0; j < whole; ++j) {
    out[j] = SecondOfFour(upper[2 * j], lower[2 * j], upper[2 * j + 1], lower[2 * j + 1]);
  }
}

// Whole blocks side by side, a lane each: their f * f pixels gathered so that byte l of
// group k is pixel k of lane l's block.
constexpr std::size_t kBlockLanes = 16;
constexpr int kMostLaneFactor = 15;  // f * f counts in a byte

#if defined(__SSE2__)

// The lower medians of the whole blocks of cells (i, j) to (i, j + 15), found a bit at a
// time from the top as LowerMedian's, the values at or above each lane's trial level counted
// in its byte: at most rank below it is at least n - rank at or above it.
void LaneBlockMedians(const GrayView& page, int factor, int i, int j, std::uint8_t* gathered,
                      std::uint8_t* out) {
  const int n = factor * factor;
  for (int y = 0; y < factor; ++y) {
    const std::uint8_t* row = page.Row(i * factor + y) + j * factor;
    for (std::size_t l = 0; l < kBlockLanes; ++l) {
      for (int x = 0; x < factor; ++x) {
        gathered[static_cast<std::size_t>(y * factor + x) * kBlockLanes + l] = row[x];
      }
      row += factor;
    }
  }
  const __m128i needed = _mm_set1_epi8(static_cast<char>(n - (n - 1) / 2));
  __m128i median = _mm_setzero_si128();
  for (int bit = 128; bit != 0; bit >>= 1) {
    const __m128i trial = _mm_or_si128(median, _mm_set1_epi8(static_cast<char>(bit)));
    __m128i atLeast = _mm_setzero_si128();
    for (int k = 0; k < n; ++k) {
      const __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(gathered + static_cast<std::size_t>(k) * kBlockLanes));
      atLeast = _mm_sub_epi8(atLeast, _mm_cmpeq_epi8(_mm_max_epu8(v, trial), v));
    }
    const __m128i keep = _mm_cmpeq_epi8(_mm_max_epu8(atLeast, needed), atLeast);
    median = _mm_or_si128(median, _mm_and_si128(keep, trial));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), median);
}
#endif

// Cell row i: its whole blocks 16 at a time where they fit (factor 2 paired instead), the
// others one by one. block: InGroups(f * f) bytes, gathered: 16 * f * f where f is at most
// kMostLaneFactor.
void ReduceRow(const GrayView& page, int factor, int i, int cellsWide, std::uint8_t* block,
               std::uint8_t* gathered, std::uint8_t* out) {
  int j = 0;
  const bool wholeRows = (i + 1) * factor <= page.height;
  if (factor == 2 && wholeRows) {
    PairedRow(page, i, out);
    j = page.width / 2;
  }
#if defined(__SSE2__)
  if (factor > 2 && factor <= kMostLaneFactor && wholeRows) {
    const int whole = page.width / factor;
    constexpr int kLaneCount = static_cast<int>(kBlockLanes);
    for (; j + kLaneCount <= whole; j += kLaneCount) {
      LaneBlockMedians(page, factor, i, j, gathered, out);
    }
  }
#else
  (void)gathered;
#endif
  for (; j < cellsWide; ++j) out[j] = BlockMedian(page, factor, i, j, block);
}

}  // namespace

void ByteHistogram::Flush() {
  for (std::size_t v = 0; v < 256; ++v) {
    std::uint64_t sum = 0;
    for (const auto& turn : turns_) sum += turn[v];
    totals_[v] += sum;
  }
  std::memset(turns_, 0, sizeof turns_);
  pending_ = 0;
}

void ByteHistogram::Add(const std::uint8_t* values, std::size_t count) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  while (count > 0) {
    if (pending_ == kMost) Flush();
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMost - pending_));
    for (std::size_t k = 0; k < take; ++k) ++turns_[k & (kTurns - 1)][values[k]];
    pending_ += take;
    values += take;
    count -= take;
  }
}

void ByteHistogram::AddTo(std::uint64_t counts[256]) {
  Flush();
  for (std::size_t v = 0; v < 256; ++v) counts[v] += totals_[v];
}

std::uint8_t LowerMedianOf(const std::uint8_t* values, std::size_t count) {
  std::array<std::uint64_t, kLevels> histogram{};
  ByteHistogram counting;
  counting.Add(values, count);
  counting.AddTo(histogram.data());
  const std::uint64_t rank = (count - 1) / 2;
  std::uint64_t seen = 0;
  int level = 0;
  // The level whose cumulative count first passes the rank.
  while (seen + histogram[static_cast<std::size_t>(level)] <= rank) {
    seen += histogram[static_cast<std::size_t>(level)];
    ++level;
  }
  return static_cast<std::uint8_t>(level);
}

bool ReduceByMedians(const std::uint8_t* src, std::size_t pitch, int width, int height, int factor,
                     std::uint8_t* cells, int threads) {
  if (factor < 1 || width < 0 || height < 0 || threads < 0) return false;
  if (width == 0 || height == 0) return true;
  const int cellsWide = CeilDiv(width, factor);
  const int cellsHigh = CeilDiv(height, factor);
  const int bands = BandsFor(cellsWide, cellsHigh, threads);
  const GrayView page{src, pitch, width, height};
  return RunInBands(cellsHigh, bands, [page, factor, cellsWide, cells](int, int first, int end) {
    const std::size_t n = static_cast<std::size_t>(factor) * static_cast<std::size_t>(factor);
    auto blockPixels = AllocateZeroed<std::uint8_t>(InGroups(n));
    auto gathered = AllocateZeroed<std::uint8_t>(factor <= kMostLaneFactor ? kBlockLanes * n : 1);
    if (!blockPixels || !gathered) return false;
    for (int i = first; i < end; ++i) {
      ReduceRow(page, factor, i, cellsWide, blockPixels.get(), gathered.get(),
                cells + static_cast<std::size_t>(i) * static_cast<std::size_t>(cellsWide));
    }
    return true;
  });
}

namespace {

// A picture of cells and the radius of its median windows.
struct Cells {
  const std::uint8_t* src;
  std::size_t pitch;
  int width;
  int height;
  int radius;
  const std::uint8_t* At(int y, int x) const {
    return src + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x);
  }
};

// The window's rows or columns about i, clipped to 0 to size - 1; 64-bit, as a coordinate
// plus the radius may pass the largest int.
struct Span {
  int first;
  int last;
};
Span Clipped(int i, int radius, int size) {
  return {static_cast<int>(std::max<std::int64_t>(std::int64_t{i} - radius, 0)),
          static_cast<int>(std::min<std::int64_t>(std::int64_t{i} + radius, size - 1))};
}

// Row i of the filter by Huang's running histogram: the median so far and the count of the
// window's values below it are kept as the window moves, each step moving the median by as
// few levels as the window changed.
void HuangRow(const Cells& c, int i, std::uint8_t* out) {
  std::array<std::uint32_t, kLevels> histogram{};
  const Span rows = Clipped(i, c.radius, c.height);
  int level = 0;
  std::uint32_t below = 0;
  auto column = [&](int j, int change) {
    for (int v = rows.first; v <= rows.last; ++v) {
      const std::uint8_t value = *c.At(v, j);
      histogram[value] += static_cast<std::uint32_t>(change);
      if (value < level) below += static_cast<std::uint32_t>(change);
    }
  };
  const int radius = c.radius;
  for (int j = 0; j <= std::min(radius - 1, c.width - 1); ++j) column(j, 1);
  for (int j = 0; j < c.width; ++j) {
    if (radius < c.width - j) column(j + radius, 1);
    if (j - radius - 1 >= 0) column(j - radius - 1, -1);
    const Span columns = Clipped(j, radius, c.width);
    const auto count = static_cast<std::uint32_t>((columns.last - columns.first + 1) *
                                                  (rows.last - rows.first + 1));
    const std::uint32_t rank = (count - 1) / 2;
    // The level whose cumulative count first passes the rank: below <= rank < below + h.
    while (below > rank) {
      --level;
      below -= histogram[static_cast<std::size_t>(level)];
    }
    while (below + histogram[static_cast<std::size_t>(level)] <= rank) {
      below += histogram[static_cast<std::size_t>(level)];
      ++level;
    }
    out[j] = static_cast<std::uint8_t>(level);
  }
}

// The widest window the lanes count in bytes: (2 * 7 + 1)^2 = 225 values.
constexpr int kMostLaneRadius = 7;
constexpr int kLanes = 32;

#if defined(__x86_64__) || defined(__i386__)
// Lanes of the flipped bytes below each lane's trial level, bound being the trial flipped,
// in a window's row (radius on either side of column j), taken from below.
__attribute__((target("avx2"))) inline __m256i LessBelow(__m256i below, const std::uint8_t* row,
                                                         int side, __m256i bound) {
  for (int dx = 0; dx < side; ++dx) {
    const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + dx));
    // A lane of -1 where the value is below the trial level.
    below = _mm256_sub_epi8(below, _mm256_cmpgt_epi8(bound, value));
  }
  return below;
}

// The lower medians of the whole windows of cells (radius + k, j) to (radius + k, j + 31)
// of flipped, for k 0 and 1, into out[0] and out[1]: flipped holds the windows' rows with
// their values' top bits flipped (2 * radius + 2 of them), a lane each: the largest level
// with at most rank values below it, found a bit at a time from the top. Flipped, unsigned
// order is signed order, so that one signed comparison tells a value below each lane's
// trial level, counted in its byte; the two rows' windows share all but one of their rows.
__attribute__((target("avx2"))) void LaneMedians(const Cells& flipped, int j,
                                                 std::uint8_t* const out[2]) {
  const int side = 2 * flipped.radius + 1;
  const int n = side * side;
  const __m256i rank = _mm256_set1_epi8(static_cast<char>((n - 1) / 2));
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i median[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int bit = 128; bit != 0; bit >>= 1) {
    __m256i trial[2];
    __m256i bound[2];
    __m256i below[2];
    for (int k = 0; k < 2; ++k) {
      trial[k] = _mm256_or_si256(median[k], _mm256_set1_epi8(static_cast<char>(bit)));
      bound[k] = _mm256_xor_si256(trial[k], flip);
      below[k] = _mm256_setzero_si256();
    }
    below[0] = LessBelow(below[0], flipped.At(0, j - flipped.radius), side, bound[0]);
    for (int v = 1; v < side; ++v) {
      const std::uint8_t* row = flipped.At(v, j - flipped.radius);
      for (int dx = 0; dx < side; ++dx) {
        const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + dx));
        below[0] = _mm256_sub_epi8(below[0], _mm256_cmpgt_epi8(bound[0], value));
        below[1] = _mm256_sub_epi8(below[1], _mm256_cmpgt_epi8(bound[1], value));
      }
    }
    below[1] = LessBelow(below[1], flipped.At(side, j - flipped.radius), side, bound[1]);
    for (int k = 0; k < 2; ++k) {
      // below <= rank exactly when min(below, rank) is below, in unsigned bytes.
      const __m256i keep = _mm256_cmpeq_epi8(_mm256_min_epu8(below[k], rank), below[k]);
      median[k] = _mm256_or_si256(median[k], _mm256_and_si256(keep, trial[k]));
    }
  }
  for (int k = 0; k < 2; ++k)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + j), median[k]);
}
bool HasAvx2Lanes() {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
}
#else
void LaneMedians(const Cells&, int, std::uint8_t* const[2]) {}
bool HasAvx2Lanes() { return false; }
#endif

// The lower median of cell (i, j)'s clipped window, gathered into block.
std::uint8_t WindowMedian(const Cells& c, int i, int j, std::uint8_t* block) {
  const Span rows = Clipped(i, c.radius, c.height);
  const Span columns = Clipped(j, c.radius, c.width);
  const auto wide = static_cast<std::size_t>(columns.last - columns.first + 1);
  std::size_t n = 0;
  for (int v = rows.first; v <= rows.last; ++v) {
    std::memcpy(block + n, c.At(v, columns.first), wide);
    n += wide;
  }
  std::memset(block + n, 255, InGroups(n) - n);
  return LowerMedian(block, n);
}

// Rows i and i + 1 of the filter, out[0] and out[1], where the windows of both lie whole
// within the rows: the lanes' medians over the windows' rows flipped into flipped (2 *
// radius + 2 rows of width bytes), and the clipped windows at either end one by one.
void FilterRows(const Cells& c, int i, std::uint8_t* const out[2], std::uint8_t* flipped) {
  const int radius = c.radius;
  const auto width = static_cast<std::size_t>(c.width);
  for (int v = 0; v <= 2 * radius + 1; ++v) {
    const std::uint8_t* row = c.At(i - radius + v, 0);
    std::uint8_t* to = flipped + static_cast<std::size_t>(v) * width;
    for (std::size_t x = 0; x < width; ++x) to[x] = static_cast<std::uint8_t>(row[x] ^ 0x80u);
  }
  const Cells window{flipped, width, c.width, 2 * radius + 2, radius};
  std::uint8_t block[InGroups((2 * kMostLaneRadius + 1) * (2 * kMostLaneRadius + 1))];
  const int end = c.width - radius;
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < radius; ++j) out[k][j] = WindowMedian(c, i + k, j, block);
    for (int j = end; j < c.width; ++j) out[k][j] = WindowMedian(c, i + k, j, block);
  }
  // The last 32 taken from end - 32, over some already done: each lane's median is its own.
  for (int j = radius; j < end; j += kLanes) LaneMedians(window, std::min(j, end - kLanes), out);
}

}  // namespace

bool MedianFilter(const std::uint8_t* src, std::size_t srcPitch, int width, int height, int radius,
                  std::uint8_t* dst, std::size_t dstPitch, int threads) {
  if (radius < 0 || width < 0 || height < 0 || threads < 0) return false;
  if (width == 0 || height == 0) return true;
  const Cells c{src, srcPitch, width, height, radius};
  // The lanes count whole windows, 32 side by side.
  const bool lanes = HasAvx2Lanes() && radius <= kMostLaneRadius && width - 2 * radius >= kLanes;
  return RunInBands(height, BandsFor(width, height, threads), [&](int, int first, int end) {
    std::unique_ptr<std::uint8_t[]> flipped;
    if (lanes) {
      flipped = AllocateZeroed<std::uint8_t>(static_cast<std::size_t>(2 * radius + 2) *
                                             static_cast<std::size_t>(width));
      if (!flipped) return false;
    }
    for (int i = first; i < end;) {
      std::uint8_t* const out[2] = {dst + static_cast<std::size_t>(i) * dstPitch,
                                    dst + static_cast<std::size_t>(i + 1) * dstPitch};
      // Two rows at a time where the windows of both lie whole within the rows.
      if (lanes && i >= radius && i + 1 < end && i + 1 < height - radius) {
        FilterRows(c, i, out, flipped.get());
        i += 2;
      } else {
        HuangRow(c, i, out[0]);
        ++i;
      }
    }
    return true;
  });
}
