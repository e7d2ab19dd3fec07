#include "binarization/methods/fast_windows.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "binarization/bands.h"
#include "binarization/methods/deviation_bounds.h"
#include "binarization/methods/window_rows.h"
#include "binarization/sauvola/sauvola_rows.h"
#if LUMIVANE_KERNEL_AVX2
#include "binarization/methods/deviation_lanes.h"
#endif

namespace {

// Room past the row for a block of eight columns.
constexpr std::size_t kBlock = 8;

// v_e = (n S2 - S1^2) / (n (n - 1)): the integer a = n S2 - S1^2 exact in doubles
// (window_rows.h), then one product. A loop the compiler vectorizes.
inline void EstimateVariances(const WindowRow& row, double* variance) {
  for (int x = 0; x < row.width; ++x) {
    const auto i = static_cast<std::size_t>(x);
    const double pairs = row.area[i] * row.squareSum[i] - row.sum[i] * row.sum[i];
    variance[i] = pairs * row.inversePairs[i];
  }
}

// t_e = threshold(m_e, s_e) of every pixel, into t.
template <typename Threshold>
inline void EstimateThresholds(const WindowRow& row, double* t, Threshold threshold) {
  EstimateVariances(row, t);
  const double* sum = row.sum;
  const double* inverseArea = row.inverseArea;
  for (int x = 0; x < row.width; ++x) {
    const auto i = static_cast<std::size_t>(x);
    t[i] = threshold(sum[i] * inverseArea[i], std::sqrt(t[i]));
  }
}

// The exact chain's deviation s_c of pixel i's window.
double ExactDeviation(const WindowRow& row, std::size_t i) {
  return std::sqrt(WindowVariance(row.sum[i], row.squareSum[i], row.area[i]));
}

#if LUMIVANE_KERNEL_AVX2
bool HasAvx2() {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
}

// The same loops, which the compiler vectorizes four doubles wide.
__attribute__((target("avx2"))) void EstimateVariancesAvx2(const WindowRow& row, double* variance) {
  EstimateVariances(row, variance);
}
// The largest of the first width estimates.
__attribute__((target("avx2"))) double LargestAvx2(const double* v, int width) {
  __m256d most = _mm256_setzero_pd();
  int x = 0;
  for (; x + 4 <= width; x += 4) most = _mm256_max_pd(most, _mm256_loadu_pd(v + x));
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, most);
  double largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; x < width; ++x) largest = std::max(largest, v[x]);
  return largest;
}
#endif

// The bins, in units of 1 / perBin (a power of two, so exactly), of both ends of the span
// kDeviationGap about s_e that holds s_c: where they are one bin, s_c is in it (0 where s_e
// is 0, as s_c then is). Truncation rounds down, the figures being at least 0 and below
// 2^31.
inline void EstimateBinsOf(const WindowRow& row, double perBin, double* deviation,
                           std::int32_t* low, std::int32_t* high) {
  EstimateVariances(row, deviation);
  for (int x = 0; x < row.width; ++x) {
    const double s = std::sqrt(deviation[x]);
    low[x] = static_cast<std::int32_t>(std::max(s - kDeviationGap, 0.0) * perBin);
    high[x] = static_cast<std::int32_t>((s + kDeviationGap) * perBin);
  }
}

void Estimate(const WindowRow& row, double* variance) {
#if LUMIVANE_KERNEL_AVX2
  if (HasAvx2()) return EstimateVariancesAvx2(row, variance);
#endif
  EstimateVariances(row, variance);
}

double Largest(const double* v, int width) {
#if LUMIVANE_KERNEL_AVX2
  if (HasAvx2()) return LargestAvx2(v, width);
#endif
  return *std::max_element(v, v + width);
}

// Decides each pixel from the estimate t_e = estimated(m_e, s_e) of its threshold where t_e
// is more than gap from its value, else from the exact chain's, as
// !(threshold(m_c, s_c) > p); in lanes, lanes forming the same estimate.
template <typename Threshold, typename Estimated, typename Lanes>
bool DecideWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                   std::uint8_t* dst, std::size_t dstPitch, double gap, Threshold threshold,
                   Estimated estimated, const Lanes& lanes) {
  WindowRows rows(picture, halfWindow);
#if LUMIVANE_KERNEL_AVX2
  if (HasAvx2()) {
    return rows.Stream(
        firstRow, endRow,
        [&](const WindowRow& row) {
          auto exactWhite = [&](int x, std::uint32_t sum, std::uint32_t squareSum) {
            const double n = row.area[x];
            const double s1 = sum;
            const double deviation = std::sqrt(WindowVariance(s1, squareSum, n));
            return !(threshold(s1 / n, deviation) > row.pixels[x]);
          };
          DecideRowAvx2(row, gap, lanes, exactWhite,
                        dst + static_cast<std::size_t>(row.y) * dstPitch);
          return true;
        },
        false);
  }
#else
  (void)lanes;
#endif
  auto estimate = AllocateZeroed<double>(static_cast<std::size_t>(picture.width) + kBlock);
  if (!estimate) return false;
  return rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    double* t = estimate.get();
    EstimateThresholds(row, t, estimated);
    PackRow(dst + static_cast<std::size_t>(row.y) * dstPitch, row.width, [&](int x) {
      const double p = row.pixels[x];
      if (t[x] + gap <= p) return true;
      if (t[x] - gap > p) return false;
      const auto i = static_cast<std::size_t>(x);
      return !(threshold(row.sum[i] / row.area[i], ExactDeviation(row, i)) > p);
    });
    return true;
  });
}

}  // namespace

bool MostWindowVariance(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                        double* most) {
  auto estimate = AllocateZeroed<double>(static_cast<std::size_t>(picture.width) + kBlock);
  if (!estimate) return false;
  double best = 0;
  WindowRows rows(picture, halfWindow);
#if LUMIVANE_KERNEL_AVX2
  const bool lanes = HasAvx2();
#else
  const bool lanes = false;
#endif
  auto visit = [&](const WindowRow& row) {
    double* v = estimate.get();
    double rowMost = 0;
#if LUMIVANE_KERNEL_AVX2
    if (lanes) rowMost = LargestVarianceAvx2(row);
#endif
    if (!lanes) {
      Estimate(row, v);
      rowMost = Largest(v, row.width);
    }
    // A window whose v_e is kVarianceGap below the best v_c so far has a v_c below it; a
    // flat one (v_e = 0) has v_c = 0, which never passes it.
    if (!(rowMost > 0 && rowMost >= best - kVarianceGap)) return true;
    if (lanes) {
      rows.SlideAcross();
      Estimate(row, v);
    }
    for (int x = 0; x < row.width; ++x) {
      const auto i = static_cast<std::size_t>(x);
      if (v[i] > 0 && v[i] >= best - kVarianceGap) {
        best = std::max(best, WindowVariance(row.sum[i], row.squareSum[i], row.area[i]));
      }
    }
    return true;
  };
  const bool streamed = rows.Stream(firstRow, endRow, visit, !lanes);
  *most = best;
  return streamed;
}

bool CountDeviationBins(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                        double binWidth, std::uint64_t* counts, int bins) {
#if LUMIVANE_KERNEL_AVX2
  const bool lanes = HasAvx2();
#else
  const bool lanes = false;
#endif
  const std::size_t columns = static_cast<std::size_t>(picture.width) + kBlock;
  auto binStore = AllocateZeroed<std::int32_t>(2 * columns);
  // One pixel at a time, the roots go through memory.
  std::unique_ptr<double[]> estimate;
  if (!lanes) estimate = AllocateZeroed<double>(columns);
  if (!binStore || (!lanes && !estimate)) return false;
  std::int32_t* low = binStore.get();
  std::int32_t* high = binStore.get() + columns;
  auto count = [&](std::int64_t bin) {
    ++counts[static_cast<std::size_t>(std::min<std::int64_t>(bin, bins - 1))];
  };
  WindowRows rows(picture, halfWindow);
  auto visit = [&](const WindowRow& row) {
#if LUMIVANE_KERNEL_AVX2
    if (lanes) BinsOfRowAvx2(row, 1 / binWidth, kDeviationGap, low, high, row.sum, row.squareSum);
#endif
    if (!lanes) EstimateBinsOf(row, 1 / binWidth, estimate.get(), low, high);
    const double* sums = row.sum;
    const double* squareSums = row.squareSum;
    for (int x = 0; x < row.width; ++x) {
      if (low[x] == high[x]) {
        count(low[x]);
      } else {
        // Truncation rounds down, the figure being at least 0 and far below 2^63.
        const double variance = WindowVariance(sums[x], squareSums[x], row.area[x]);
        count(static_cast<std::int64_t>(std::sqrt(variance) / binWidth));
      }
    }
    return true;
  };
  return rows.Stream(firstRow, endRow, visit, !lanes);
}

bool DecideWolfWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                       std::uint8_t* dst, std::size_t dstPitch, double weight,
                       const WolfFigures& page) {
  const double gap = WolfGap(weight, page.range);
  // The estimate's ratio s / R taken as s fl(1 / R), one rounding more, which the gap
  // counts; 0 where R is 0.
  const double inverseRange = page.range > 0 ? 1 / page.range : 0;
  auto threshold = [weight, page](double mean, double deviation) {
    return WolfThreshold(mean, deviation, weight, page);
  };
  auto estimated = [weight, page, inverseRange](double mean, double deviation) {
    return WolfThresholdOfRatio(mean, deviation * inverseRange, weight, page);
  };
#if LUMIVANE_KERNEL_AVX2
  const WolfLanes lanes{weight, page, inverseRange};
#else
  const int lanes = 0;
#endif
  return DecideWindows(picture, halfWindow, firstRow, endRow, dst, dstPitch, gap, threshold,
                       estimated, lanes);
}

bool DecideSauvolaRangeWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                               std::uint8_t* dst, std::size_t dstPitch, double weight,
                               double range) {
  // SauvolaRangeThreshold; the estimate's s / R taken as s fl(1 / R), which the gap counts.
  const double inverseRange = 1 / range;
  auto threshold = [weight, range](double mean, double deviation) {
    return SauvolaRangeThreshold(mean, deviation, weight, range);
  };
  auto estimated = [weight, inverseRange](double mean, double deviation) {
    // t = m * (1 + k * (s / R - 1))
    return ((deviation * inverseRange - 1) * weight + 1) * mean;
  };
#if LUMIVANE_KERNEL_AVX2
  const SauvolaRangeLanes lanes{weight, inverseRange};
#else
  const int lanes = 0;
#endif
  return DecideWindows(picture, halfWindow, firstRow, endRow, dst, dstPitch,
                       SauvolaRangeGap(weight, range), threshold, estimated, lanes);
}
