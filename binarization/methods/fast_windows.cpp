#include "binarization/methods/fast_windows.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "binarization/bands.h"
#include "binarization/methods/deviation_bounds.h"
#include "binarization/methods/window_rows.h"
#include "binarization/sauvola_rows.h"
#if LUMIVANE_KERNEL_AVX2
#include "binarization/sauvola_lanes.h"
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
template <typename Threshold>
__attribute__((target("avx2"))) void EstimateThresholdsAvx2(const WindowRow& row, double* t,
                                                            Threshold threshold) {
  EstimateThresholds(row, t, threshold);
}

// The whole blocks of eight pixels from the estimates t, as DecideWindows decides them,
// exactWhite deciding those the estimate does not settle. Returns the columns decided.
template <typename ExactWhite>
__attribute__((target("avx2"))) int DecideBlocksAvx2(const WindowRow& row, const double* t,
                                                     double gap, const ExactWhite& exactWhite,
                                                     std::uint8_t* out) {
  const __m256d margin = _mm256_set1_pd(gap);
  int x = 0;
  for (; x + static_cast<int>(kBlock) <= row.width; x += static_cast<int>(kBlock)) {
    const __m256i p = PixelsOfEight(row.pixels + x);
    const __m256d pLow = _mm256_cvtepi32_pd(_mm256_castsi256_si128(p));
    const __m256d pHigh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(p, 1));
    const __m256d tLow = _mm256_loadu_pd(t + x);
    const __m256d tHigh = _mm256_loadu_pd(t + x + 4);
    const auto white = static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_add_pd(tLow, margin), pLow, _CMP_LE_OQ)) |
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_add_pd(tHigh, margin), pHigh, _CMP_LE_OQ)) << 4);
    auto black = static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(tLow, margin), pLow, _CMP_GT_OQ)) |
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(tHigh, margin), pHigh, _CMP_GT_OQ)) << 4);
    for (unsigned open = ~(white | black) & 0xffu; open != 0; open &= open - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(open));
      if (!exactWhite(x + static_cast<int>(bit))) black |= 1u << bit;
    }
    out[x >> 3] = WhiteByte(black);
  }
  return x;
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

#if LUMIVANE_KERNEL_AVX2
// EstimateBinsOf four pixels at a time (the row's arrays reach past it to a whole block).
__attribute__((target("avx2"))) void EstimateBinsAvx2(const WindowRow& row, double perBin,
                                                      double* deviation, std::int32_t* low,
                                                      std::int32_t* high) {
  EstimateVariances(row, deviation);
  const __m256d gap = _mm256_set1_pd(kDeviationGap);
  const __m256d scale = _mm256_set1_pd(perBin);
  for (int x = 0; x < row.width; x += 4) {
    const __m256d s = _mm256_sqrt_pd(_mm256_loadu_pd(deviation + x));
    const __m256d lower = _mm256_max_pd(_mm256_sub_pd(s, gap), _mm256_setzero_pd());
    const __m256d upper = _mm256_add_pd(s, gap);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(low + x),
                     _mm256_cvttpd_epi32(_mm256_mul_pd(lower, scale)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(high + x),
                     _mm256_cvttpd_epi32(_mm256_mul_pd(upper, scale)));
  }
}
#endif

void EstimateBins(const WindowRow& row, double perBin, double* deviation, std::int32_t* low,
                  std::int32_t* high) {
#if LUMIVANE_KERNEL_AVX2
  if (HasAvx2()) return EstimateBinsAvx2(row, perBin, deviation, low, high);
#endif
  EstimateBinsOf(row, perBin, deviation, low, high);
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
// !(threshold(m_c, s_c) > p).
template <typename Threshold, typename Estimated>
bool DecideWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                   std::uint8_t* dst, std::size_t dstPitch, double gap, Threshold threshold,
                   Estimated estimated) {
  auto estimate = AllocateZeroed<double>(static_cast<std::size_t>(picture.width) + kBlock);
  if (!estimate) return false;
  WindowRows rows(picture, halfWindow);
  return rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    double* t = estimate.get();
    auto exactWhite = [&](int x) {
      const auto i = static_cast<std::size_t>(x);
      return !(threshold(row.sum[i] / row.area[i], ExactDeviation(row, i)) > row.pixels[x]);
    };
    auto white = [&](int x) {
      const double p = row.pixels[x];
      if (t[x] + gap <= p) return true;
      if (t[x] - gap > p) return false;
      return exactWhite(x);
    };
    std::uint8_t* out = dst + static_cast<std::size_t>(row.y) * dstPitch;
    int decided = 0;
#if LUMIVANE_KERNEL_AVX2
    if (HasAvx2()) {
      EstimateThresholdsAvx2(row, t, estimated);
      decided = DecideBlocksAvx2(row, t, gap, exactWhite, out);
    } else {
      EstimateThresholds(row, t, estimated);
    }
#else
    EstimateThresholds(row, t, estimated);
#endif
    PackRow(out + decided / 8, row.width - decided, [&](int x) { return white(x + decided); });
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
  const bool streamed = rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    double* v = estimate.get();
    Estimate(row, v);
    const double rowMost = Largest(v, row.width);
    // A window whose v_e is kVarianceGap below the best v_c so far has a v_c below it; a
    // flat one (v_e = 0) has v_c = 0, which never passes it.
    if (!(rowMost > 0 && rowMost >= best - kVarianceGap)) return true;
    for (int x = 0; x < row.width; ++x) {
      const auto i = static_cast<std::size_t>(x);
      if (v[i] > 0 && v[i] >= best - kVarianceGap) {
        best = std::max(best, WindowVariance(row.sum[i], row.squareSum[i], row.area[i]));
      }
    }
    return true;
  });
  *most = best;
  return streamed;
}

bool CountDeviationBins(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                        double binWidth, std::uint64_t* counts, int bins) {
  const std::size_t columns = static_cast<std::size_t>(picture.width) + kBlock;
  auto estimate = AllocateZeroed<double>(columns);
  auto binStore = AllocateZeroed<std::int32_t>(2 * columns);
  if (!estimate || !binStore) return false;
  std::int32_t* low = binStore.get();
  std::int32_t* high = binStore.get() + columns;
  auto count = [&](std::int64_t bin) {
    ++counts[static_cast<std::size_t>(std::min<std::int64_t>(bin, bins - 1))];
  };
  WindowRows rows(picture, halfWindow);
  return rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    EstimateBins(row, 1 / binWidth, estimate.get(), low, high);
    // Runs of one bin are counted at once: neighbours often share theirs, and each count
    // would otherwise wait on the last.
    std::int32_t runBin = 0;
    std::uint64_t run = 0;
    for (int x = 0; x < row.width; ++x) {
      if (low[x] == high[x] && low[x] == runBin) {
        ++run;
      } else if (low[x] == high[x]) {
        counts[static_cast<std::size_t>(std::min(runBin, bins - 1))] += run;
        runBin = low[x];
        run = 1;
      } else {
        // Truncation rounds down, the figure being at least 0 and far below 2^63.
        count(
            static_cast<std::int64_t>(ExactDeviation(row, static_cast<std::size_t>(x)) / binWidth));
      }
    }
    counts[static_cast<std::size_t>(std::min(runBin, bins - 1))] += run;
    return true;
  });
}

bool DecideWolfWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                       std::uint8_t* dst, std::size_t dstPitch, double weight,
                       const WolfFigures& page) {
  const double gap = WolfGap(weight, page.range);
  // WolfThreshold, its test of R taken out of the loops; the estimate's ratio s / R taken
  // as s fl(1 / R), one rounding more, which the gap counts.
  if (page.range > 0) {
    const double inverseRange = 1 / page.range;
    return DecideWindows(
        picture, halfWindow, firstRow, endRow, dst, dstPitch, gap,
        [weight, page](double mean, double deviation) {
          return WolfThreshold(mean, deviation, weight, page);
        },
        [weight, page, inverseRange](double mean, double deviation) {
          return WolfThresholdOfRatio(mean, deviation * inverseRange, weight, page);
        });
  }
  auto flat = [weight, page](double mean, double) {
    return WolfThresholdOfRatio(mean, 0.0, weight, page);
  };
  return DecideWindows(picture, halfWindow, firstRow, endRow, dst, dstPitch, gap, flat, flat);
}

bool DecideSauvolaRangeWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                               std::uint8_t* dst, std::size_t dstPitch, double weight,
                               double range) {
  // SauvolaRangeThreshold; the estimate's s / R taken as s fl(1 / R), which the gap counts.
  const double inverseRange = 1 / range;
  return DecideWindows(
      picture, halfWindow, firstRow, endRow, dst, dstPitch, SauvolaRangeGap(weight, range),
      [weight, range](double mean, double deviation) {
        return SauvolaRangeThreshold(mean, deviation, weight, range);
      },
      [weight, inverseRange](double mean, double deviation) {
        // t = m * (1 + k * (s / R - 1))
        return ((deviation * inverseRange - 1) * weight + 1) * mean;
      });
}
