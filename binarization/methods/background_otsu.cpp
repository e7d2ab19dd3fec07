#include "binarization/methods/background_otsu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "binarization/bands.h"
#include "binarization/methods/background_median.h"
#include "binarization/methods/despeckle.h"
#include "binarization/methods/window_statistics.h"

namespace {

constexpr int kLevels = 256;

int CeilDiv(int a, int b) { return static_cast<int>((static_cast<std::int64_t>(a) + b - 1) / b); }

// Where pixel coordinate x falls between the cells' centres: the cells on either side and
// the weight of the second, out of 2 * factor. Pixel x's centre is 2x + 1 in half pixels,
// cell j's centre 2jf + f.
struct Between {
  int first;
  int second;
  std::uint32_t secondWeight;
};
Between BetweenCentres(int x, int factor, int cells) {
  const std::int64_t offset = 2 * static_cast<std::int64_t>(x) + 1 - factor;
  if (offset <= 0) return {0, 0, 0};
  const std::int64_t span = 2 * static_cast<std::int64_t>(factor);
  const auto first = static_cast<int>(offset / span);
  if (first >= cells - 1) return {cells - 1, cells - 1, 0};
  return {first, first + 1, static_cast<std::uint32_t>(offset - first * span)};
}

// A picture's background after BackgroundGridFor: the median-filtered reduced page.
struct Background {
  int factor;
  int cellsWide;
  int cellsHigh;
  const std::uint8_t* cells;
};

// The background interpolated to every pixel, row by row, for one band. Each row is a
// weighted sum of two cell rows already interpolated across, which change only every
// factor rows: scaled = (2f - w) * upper + w * lower, all exact in integers. Working memory:
// 8 bytes per column.
class BackgroundRows {
 public:
  BackgroundRows(const Background& background, int width)
      : background_(background),
        width_(width),
        upper_(AllocateZeroed<std::int32_t>(static_cast<std::size_t>(width))),
        lower_(AllocateZeroed<std::int32_t>(static_cast<std::size_t>(width))) {}
  bool Ready() const { return upper_ && lower_; }

  // The background of scan line y, scaled by (2 * factor)^2, is
  // weights.upper * upper[x] + weights.lower * lower[x].
  struct Weighted {
    const std::int32_t* upper;
    const std::int32_t* lower;
    std::int32_t upperWeight;
    std::int32_t lowerWeight;
  };
  Weighted Row(int y) {
    const Between rows = BetweenCentres(y, background_.factor, background_.cellsHigh);
    if (rows.first == lowerRow_ && rows.first != upperRow_) {
      std::swap(upper_, lower_);
      std::swap(upperRow_, lowerRow_);
    }
    if (rows.first != upperRow_) Across(rows.first, upper_.get(), &upperRow_);
    if (rows.second != lowerRow_) Across(rows.second, lower_.get(), &lowerRow_);
    const auto upperWeight = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(2 * background_.factor) - rows.secondWeight);
    const auto lowerWeight = static_cast<std::int32_t>(rows.secondWeight);
    return {upper_.get(), lower_.get(), upperWeight, lowerWeight};
  }

 private:
  // Cell row i interpolated across, scaled by 2 * factor. Between two cells' centres the
  // weight of the second grows by 2 a pixel (BetweenCentres).
  void Across(int i, std::int32_t* out, int* held) {
    *held = i;
    const int factor = background_.factor;
    const int cellsWide = background_.cellsWide;
    const int width = width_;
    const std::uint8_t* cells =
        background_.cells + static_cast<std::size_t>(i) * static_cast<std::size_t>(cellsWide);
    const std::int32_t span = 2 * factor;
    // Up to the first centre (offset 2x + 1 - f at most 0), the first cell's value.
    int x = 0;
    const int leftEnd = std::min(width, (factor - 1) / 2 + 1);
    for (; x < leftEnd; ++x) out[x] = cells[0] * span;
    for (int j = 0; j + 1 < cellsWide && x < width; ++j) {
      // The pixels whose offset lies in [j * span, (j + 1) * span).
      const auto end = static_cast<int>(
          std::min<std::int64_t>(width, ((j + 1) * static_cast<std::int64_t>(span) + factor) / 2));
      const std::int32_t base = cells[j] * span;
      const std::int32_t step = cells[j + 1] - cells[j];
      const std::int32_t origin = 1 - factor - j * span;
      for (; x < end; ++x) out[x] = base + step * (2 * x + origin);
    }
    for (; x < width; ++x) out[x] = cells[cellsWide - 1] * span;
  }

  Background background_;
  int width_;
  std::unique_ptr<std::int32_t[]> upper_;
  std::unique_ptr<std::int32_t[]> lower_;
  int upperRow_ = -1;
  int lowerRow_ = -1;
};

// The normalised level of every pixel of a row, floor(levelScale * p / b), at most 255, and
// 255 on the bed (10 * b < bed, as for BlackOfRow). A single-precision quotient is within 3e-5 of
// the true one below 256 (the numerator below 2^31, the background below 2^24), so one step either
// way makes it exact. Written for the compiler to vectorize, once for any processor and once for
// AVX2.
inline void LevelsOfRow(const std::uint8_t* __restrict row,
                        const BackgroundRows::Weighted& background, std::int32_t levelScale,
                        std::int32_t bed, std::uint8_t* __restrict levels, int width) {
  const std::int32_t* __restrict upper = background.upper;
  const std::int32_t* __restrict lower = background.lower;
  const std::int32_t upperWeight = background.upperWeight;
  const std::int32_t lowerWeight = background.lowerWeight;
  for (int x = 0; x < width; ++x) {
    const std::int32_t numerator = levelScale * row[x];
    const std::int32_t b = upperWeight * upper[x] + lowerWeight * lower[x];
    const std::int32_t divisor = b | static_cast<std::int32_t>(b == 0);
    const float quotient = static_cast<float>(numerator) / static_cast<float>(divisor);
    std::int32_t level = static_cast<std::int32_t>(quotient < 256.0f ? quotient : 256.0f);
    level -= static_cast<std::int32_t>(level * divisor > numerator);
    level += static_cast<std::int32_t>((level + 1) * divisor <= numerator);
    const std::int32_t capped = level < 255 ? level : 255;
    levels[x] = static_cast<std::uint8_t>(10 * b >= bed ? capped : 255);
  }
}

// The decisions of a row, 1 for black: floor(levelScale * p / b) <= t exactly when
// levelScale * p < (t + 1) * b, with limit = t + 1; never on the bed, where 10 * b < bed
// (bed = 3 * the paper's level, scaled as b is; b of 0 is always bed, bed being at least 1).
inline void BlackOfRow(const std::uint8_t* __restrict row,
                       const BackgroundRows::Weighted& background, std::int32_t levelScale,
                       std::int32_t bed, std::int32_t limit, std::uint8_t* __restrict black,
                       int width) {
  const std::int32_t* __restrict upper = background.upper;
  const std::int32_t* __restrict lower = background.lower;
  const std::int32_t upperWeight = background.upperWeight;
  const std::int32_t lowerWeight = background.lowerWeight;
  for (int x = 0; x < width; ++x) {
    const std::int32_t b = upperWeight * upper[x] + lowerWeight * lower[x];
    // Both sides below 2^31: 255 * 255 * (2f)^2 at most.
    black[x] = static_cast<std::uint8_t>((10 * b >= bed) & (levelScale * row[x] < limit * b));
  }
}

// Packs a row of decisions, 1 for black, into bits, set for white (bit 7 - x % 8 of byte
// x / 8); the bits past the last column keep their value. Eight decisions at a time where
// the bytes load in little-endian order: multiplying by 0x8040201008040201 gathers byte i's
// low bit into bit 63 - i, with no carry into the top byte.
void PackBlack(const std::uint8_t* black, std::uint8_t* out, int width) {
  int whole = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  whole = width / 8;
  for (int b = 0; b < whole; ++b) {
    std::uint64_t eight;
    std::memcpy(&eight, black + 8 * b, sizeof eight);
    out[b] = static_cast<std::uint8_t>(~((eight * 0x8040201008040201ULL) >> 56));
  }
#endif
  PackRow(out + whole, width - 8 * whole, [&](int x) { return black[8 * whole + x] == 0; });
}

using LevelsFunction = void (*)(const std::uint8_t*, const BackgroundRows::Weighted&, std::int32_t,
                                std::int32_t, std::uint8_t*, int);
using BlackFunction = void (*)(const std::uint8_t*, const BackgroundRows::Weighted&, std::int32_t,
                               std::int32_t, std::int32_t, std::uint8_t*, int);

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void LevelsOfRowAvx2(const std::uint8_t* row,
                                                     const BackgroundRows::Weighted& background,
                                                     std::int32_t levelScale, std::int32_t bed,
                                                     std::uint8_t* levels, int width) {
  LevelsOfRow(row, background, levelScale, bed, levels, width);
}
__attribute__((target("avx2"))) void BlackOfRowAvx2(const std::uint8_t* row,
                                                    const BackgroundRows::Weighted& background,
                                                    std::int32_t levelScale, std::int32_t bed,
                                                    std::int32_t limit, std::uint8_t* black,
                                                    int width) {
  BlackOfRow(row, background, levelScale, bed, limit, black, width);
}
bool HasAvx2() {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
}
LevelsFunction Levels() { return HasAvx2() ? LevelsOfRowAvx2 : LevelsOfRow; }
BlackFunction Black() { return HasAvx2() ? BlackOfRowAvx2 : BlackOfRow; }
#else
LevelsFunction Levels() { return LevelsOfRow; }
BlackFunction Black() { return BlackOfRow; }
#endif

// The histogram of the page's levels over background: each band fills its rows' levels
// into a histogram of its own, summed into total (zeroed) after.
bool CountLevels(const GrayView& picture, const Background& background, std::uint32_t scale,
                 std::int32_t bed, int threads, std::uint64_t total[kLevels]) {
  const int width = picture.width;
  const int bands = BandsFor(width, picture.height, threads);
  std::vector<std::array<std::uint64_t, kLevels>> histograms;
  try {
    histograms.assign(static_cast<std::size_t>(bands), std::array<std::uint64_t, kLevels>{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool counted = RunInBands(picture.height, bands, [&](int band, int first, int end) {
    BackgroundRows rows(background, width);
    auto levels = AllocateZeroed<std::uint8_t>(static_cast<std::size_t>(width));
    if (!rows.Ready() || !levels) return false;
    ByteHistogram counting;
    // Locals, which no store through the rows can alias.
    const int columns = width;
    const auto levelScale = static_cast<std::int32_t>(255u * scale);
    std::uint8_t* level = levels.get();
    const LevelsFunction levelsOfRow = Levels();
    for (int y = first; y < end; ++y) {
      levelsOfRow(picture.Row(y), rows.Row(y), levelScale, bed, level, columns);
      counting.Add(level, static_cast<std::size_t>(columns));
    }
    counting.AddTo(histograms[static_cast<std::size_t>(band)].data());
    return true;
  });
  if (!counted) return false;
  for (const auto& counts : histograms) {
    for (int level = 0; level < kLevels; ++level)
      total[level] += counts[static_cast<std::size_t>(level)];
  }
  return true;
}

}  // namespace

BackgroundGrid BackgroundGridFor(int size) {
  const int cells = 2 * kBackgroundRadius + 1;
  if (size < cells) return {1, std::max(size, 1) / 2};
  // size / cells rounded, without passing the largest int.
  const int factor = std::min(size / cells + (size % cells > cells / 2), kMaxBackgroundFactor);
  return {std::max(factor, 1), kBackgroundRadius};
}

int BackgroundSizeForStrokes(int strokeWidth) {
  // Compared before multiplying, so that no width can overflow.
  if (strokeWidth > kMostMeasuredBackground / kStrokesPerBackground) return kMostMeasuredBackground;
  return std::max(kStrokesPerBackground * strokeWidth, kLeastMeasuredBackground);
}

int OtsuThreshold(const std::uint64_t counts[256]) { return OtsuThresholdFrom(counts, 0); }

int OtsuThresholdFrom(const std::uint64_t counts[256], int first) {
  if (first < 0) first = 0;
  double total = 0;
  double totalSum = 0;
  for (int level = first; level < kLevels; ++level) {
    total += static_cast<double>(counts[level]);
    totalSum += static_cast<double>(counts[level]) * level;
  }
  int best = -1;
  double bestSpread = -1;
  double below = 0;
  double belowSum = 0;
  for (int level = first; level < kLevels - 1; ++level) {
    below += static_cast<double>(counts[level]);
    belowSum += static_cast<double>(counts[level]) * level;
    if (below == 0 || below == total) continue;
    // (N S(t) - n(t) S)^2 / (n(t) (N - n(t))): the between-class variance times N^2.
    const double gap = total * belowSum - below * totalSum;
    const double spread = gap * gap / (below * (total - below));
    if (spread > bestSpread) {
      bestSpread = spread;
      best = level;
    }
  }
  return best;
}

PageThresholds PageThresholdsOf(const std::uint64_t counts[256]) {
  std::uint64_t total = 0;
  for (int level = 0; level < kLevels; ++level) total += counts[level];
  int first = 0;  // the lowest level of the range the last split was taken over
  int t = OtsuThreshold(counts);
  // Dark marks: while the class below the split holds under 1 / kDarkMarksShare of the
  // pixels, split what lies above it.
  while (t >= 0) {
    std::uint64_t below = 0;
    for (int level = 0; level <= t; ++level) below += counts[level];
    if (below * kDarkMarksShare >= total) break;
    const int above = OtsuThresholdFrom(counts, t + 1);
    if (above < 0) break;
    first = t + 1;
    t = above;
  }
  if (t < 0) return {-1, -1, -1};
  // The ink class's mean level, rounded down, in integers: the levels first to t.
  std::uint64_t inkCount = 0;
  std::uint64_t inkSum = 0;
  for (int level = first; level <= t; ++level) {
    inkCount += counts[level];
    inkSum += counts[level] * static_cast<std::uint64_t>(level);
  }
  const auto inkMean = static_cast<int>(inkSum / inkCount);
  // t + round(0.1 * (255 - t)), halves up; 255 - 2 * (255 - t), or the ink's mean if higher.
  const int high = t + (260 - t) / 10;
  const int low = std::max(2 * t - 255, inkMean);
  return {t, low, high};
}

bool ThresholdNormalisedOtsu(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                             int backgroundSize, std::uint8_t* dst, std::size_t dstPitch,
                             int threads, std::int64_t minInk) {
  if (backgroundSize < 1 || width < 0 || height < 0 || threads < 0) return false;
  if (width == 0 || height == 0) return true;
  const GrayView picture{src, srcPitch, width, height};
  const BackgroundGrid grid = BackgroundGridFor(backgroundSize);
  const int cellsWide = CeilDiv(width, grid.factor);
  const int cellsHigh = CeilDiv(height, grid.factor);
  const std::size_t cellCount =
      static_cast<std::size_t>(cellsWide) * static_cast<std::size_t>(cellsHigh);
  auto reduced = AllocateZeroed<std::uint8_t>(cellCount);
  auto median = AllocateZeroed<std::uint8_t>(cellCount);
  if (!reduced || !median) return false;
  if (!ReduceByMedians(src, srcPitch, width, height, grid.factor, reduced.get(), threads) ||
      !MedianFilter(reduced.get(), static_cast<std::size_t>(cellsWide), cellsWide, cellsHigh,
                    grid.radius, median.get(), static_cast<std::size_t>(cellsWide), threads)) {
    return false;
  }
  reduced.reset();
  // The page's paper: the lower median of the background's cells.
  const int paper = LowerMedianOf(median.get(), cellCount);
  const Background background{grid.factor, cellsWide, cellsHigh, median.get()};
  // 255 * p over a background scaled by (2f)^2: the pixel's level times that scale.
  const auto scale = static_cast<std::uint32_t>(4 * grid.factor * grid.factor);
  // The bed: a background below 3/10 of the paper, scaled; at least 1, so that a background
  // of 0 is always bed. 10 * b is below 2^31: 10 * 255 * (2f)^2 at most.
  const auto bed = std::max<std::int32_t>(
      static_cast<std::int32_t>(3u * static_cast<std::uint32_t>(paper) * scale), 1);

  std::uint64_t total[kLevels] = {};
  if (!CountLevels(picture, background, scale, bed, threads, total)) return false;
  const PageThresholds thresholds = PageThresholdsOf(total);
  // The strict threshold's pixels, the seeds, in a picture of their own: a bit a pixel.
  const std::size_t seedsPitch = (static_cast<std::size_t>(width) + 7) / 8;
  auto seeds = AllocateZeroed<std::uint8_t>(seedsPitch * static_cast<std::size_t>(height));
  if (!seeds) return false;
  const std::int32_t aboveHigh = thresholds.high + 1;
  const std::int32_t aboveLow = thresholds.low + 1;
  std::uint8_t* seedBits = seeds.get();
  const int bands = BandsFor(width, height, threads);
  const bool decided = RunInBands(height, bands, [&](int, int first, int end) {
    BackgroundRows rows(background, width);
    auto black = AllocateZeroed<std::uint8_t>(static_cast<std::size_t>(width));
    if (!rows.Ready() || !black) return false;
    const int columns = width;
    const auto levelScale = static_cast<std::int32_t>(255u * scale);
    const BlackFunction blackOfRow = Black();
    const std::uint8_t* isBlack = black.get();
    for (int y = first; y < end; ++y) {
      const BackgroundRows::Weighted row = rows.Row(y);
      blackOfRow(picture.Row(y), row, levelScale, bed, aboveHigh, black.get(), columns);
      PackBlack(isBlack, dst + static_cast<std::size_t>(y) * dstPitch, columns);
      blackOfRow(picture.Row(y), row, levelScale, bed, aboveLow, black.get(), columns);
      PackBlack(isBlack, seedBits + static_cast<std::size_t>(y) * seedsPitch, columns);
    }
    return true;
  });
  if (!decided) return false;
  return RemoveUnseededInk(dst, dstPitch, seedBits, seedsPitch, width, height, minInk);
}
