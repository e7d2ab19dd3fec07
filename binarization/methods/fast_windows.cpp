#include "binarization/methods/fast_windows.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "binarization/bands.h"
#include "binarization/methods/deviation_bounds.h"
#include "binarization/methods/window_rows.h"

namespace {

// v_e = (n S2 - S1^2) / (n (n - 1)): the integer a = n S2 - S1^2 exact in doubles
// (window_rows.h), then one product. A loop the compiler vectorizes.
void EstimateVariances(const WindowRow& row, double* variance) {
  for (int x = 0; x < row.width; ++x) {
    const auto i = static_cast<std::size_t>(x);
    const double pairs = row.area[i] * row.squareSum[i] - row.sum[i] * row.sum[i];
    variance[i] = pairs * row.inversePairs[i];
  }
}

// The exact chain's deviation s_c of pixel i's window.
double ExactDeviation(const WindowRow& row, std::size_t i) {
  return std::sqrt(WindowVariance(row.sum[i], row.squareSum[i], row.area[i]));
}

// Decides each pixel from the estimate t_e of its threshold where t_e is more than gap from
// its value, else from the exact chain's, as !(threshold(m_c, s_c) > p).
template <typename Threshold>
bool DecideWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                   std::uint8_t* dst, std::size_t dstPitch, double gap, Threshold threshold) {
  auto estimate = AllocateZeroed<double>(static_cast<std::size_t>(picture.width));
  if (!estimate) return false;
  WindowRows rows(picture, halfWindow);
  return rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    double* t = estimate.get();
    EstimateVariances(row, t);
    for (int x = 0; x < row.width; ++x) {
      const auto i = static_cast<std::size_t>(x);
      t[i] = threshold(row.sum[i] * row.inverseArea[i], std::sqrt(t[i]));
    }
    PackRow(dst + static_cast<std::size_t>(row.y) * dstPitch, row.width, [&](int x) {
      const auto i = static_cast<std::size_t>(x);
      const double p = row.pixels[x];
      if (t[i] + gap <= p) return true;
      if (t[i] - gap > p) return false;
      return !(threshold(row.sum[i] / row.area[i], ExactDeviation(row, i)) > p);
    });
    return true;
  });
}

}  // namespace

bool MostWindowVariance(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                        double* most) {
  auto estimate = AllocateZeroed<double>(static_cast<std::size_t>(picture.width));
  if (!estimate) return false;
  double best = 0;
  WindowRows rows(picture, halfWindow);
  const bool streamed = rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    double* v = estimate.get();
    EstimateVariances(row, v);
    const double rowMost = *std::max_element(v, v + row.width);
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
  auto estimate = AllocateZeroed<double>(static_cast<std::size_t>(picture.width));
  if (!estimate) return false;
  const double perBin = 1 / binWidth;  // exact, binWidth being a power of two
  auto count = [&](double binned) {
    // Truncation rounds down, the figure being at least 0 and far below 2^63.
    const auto bin = static_cast<std::int64_t>(binned);
    ++counts[static_cast<std::size_t>(std::min<std::int64_t>(bin, bins - 1))];
  };
  WindowRows rows(picture, halfWindow);
  return rows.Stream(firstRow, endRow, [&](const WindowRow& row) {
    double* s = estimate.get();
    EstimateVariances(row, s);
    for (int x = 0; x < row.width; ++x) s[x] = std::sqrt(s[x]);
    for (int x = 0; x < row.width; ++x) {
      const auto i = static_cast<std::size_t>(x);
      // s_c lies within kDeviationGap of s_e, and is 0 where s_e is: where both ends of
      // that span fall in one bin, so does s_c.
      const double low = std::max(s[i] - kDeviationGap, 0.0) * perBin;
      const double high = (s[i] + kDeviationGap) * perBin;
      if (static_cast<std::int64_t>(low) == static_cast<std::int64_t>(high)) {
        count(low);
      } else {
        count(ExactDeviation(row, i) / binWidth);
      }
    }
    return true;
  });
}

bool DecideWolfWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                       std::uint8_t* dst, std::size_t dstPitch, double weight,
                       const WolfFigures& page) {
  return DecideWindows(
      picture, halfWindow, firstRow, endRow, dst, dstPitch, WolfGap(weight, page.range),
      [&](double mean, double deviation) { return WolfThreshold(mean, deviation, weight, page); });
}

bool DecideSauvolaRangeWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                               std::uint8_t* dst, std::size_t dstPitch, double weight,
                               double range) {
  return DecideWindows(picture, halfWindow, firstRow, endRow, dst, dstPitch,
                       SauvolaRangeGap(weight, range), [&](double mean, double deviation) {
                         return SauvolaRangeThreshold(mean, deviation, weight, range);
                       });
}
