#ifndef LUMIVANE_BINARIZATION_METHODS_DEVIATION_BOUNDS_H
#define LUMIVANE_BINARIZATION_METHODS_DEVIATION_BOUNDS_H

// Inside the methods: the fast paths of the methods that take the page's deviations, on
// the rows of WindowRows, each deciding as the exact chain does (window_statistics.h:
// m_c = S1 / n, v_c = WindowVariance(S1, S2, n), s_c = sqrt(v_c), all in doubles).
//
// Why they agree with it. u = 2^-53, rounding to nearest; n >= 2, S1 < 2^24, S2 < 2^32
// (window_rows.h), so S1^2 and a = n S2 - S1^2 >= 0 are exact, and the exact variance is
// v = a / (n (n - 1)) <= 127.5^2 n / (n - 1) <= 32512.5 (s <= 180.3).
// - The chain: X = fl(S1^2 / n) is within u S1^2 / n <= u S2 <= u 255^2 n of S1^2 / n
//   (Cauchy-Schwarz), so fl(S2 - X) within u 255^2 n + u (D + u 255^2 n) of D = a / n, and
//   |v_c - v| <= (2 u 255^2 n / (n - 1) + 2 u v) (1 + u)^2 <= 195077 u < 2.2e-11.
//   Where a = 0 the window is flat, S1 = p n, X = p^2 n exactly and v_c = 0.
// - The estimate: v_e = fl(a fl(1 / (n (n - 1)))) within 2.01 u v < 7.3e-12 of v, so
//   |v_e - v_c| < kVarianceGap / 10; v_e = 0 exactly where a = 0, else v_e > 0.
// - Roots: |s_e - s_c| <= sqrt(|v_e - v_c|) + u (s_e + s_c) < 1.05e-5 < kDeviationGap, and
//   both are 0 where a = 0.
// - Means: m_e = fl(S1 fl(1 / n)) and m_c = fl(S1 / n) are within 2.01 u m and u m of m
//   <= 255: |m_e - m_c| < 8.6e-14 < kMeanGap.
// The gaps are so far above the roundings of the comparisons made with them that those
// (a relative 2^-52 or so of values below 2^16) stay within their slack.

#include <cmath>

constexpr double kVarianceGap = 1e-9;
constexpr double kDeviationGap = 1.1e-5;
constexpr double kMeanGap = 1e-13;

// The bound on |t_e - t_c|, the threshold taken from (m_e, s_e) and from (m_c, s_c) by the
// same formula, for a formula t(m, s) whose slopes are at most slopeMean in m and
// slopeDeviation in s, and whose terms and partial results are each at most terms in
// magnitude: each evaluation rounds at most ten times, each within u of terms, its errors
// carried on by at most a factor 1 + 2^-40. Doubled, to cover the bound's own roundings,
// the second-order terms and the roundings of t_e + gap and t_e - gap (within u (terms +
// gap), where doubling adds at least 24 u terms), and infinite where the figures are not
// finite, which sends every pixel to the exact chain.
inline double ThresholdGap(double slopeMean, double slopeDeviation, double terms) {
  const double gap =
      2 * (slopeMean * kMeanGap + slopeDeviation * kDeviationGap + 24 * 0x1p-53 * terms);
  return std::isfinite(gap) ? gap : HUGE_VAL;
}

// Weights beyond this magnitude, and those not finite, go to the exact chain everywhere.
constexpr double kMostFastWeight = 0x1p20;

// For Wolf's t = (1 - k) m + k M + k (s / R) (m - M), with 0 <= M <= m <= 255 and s_c <= R
// (R being the largest s_c), so s_e <= R + kDeviationGap: slopes |1 - k| + |k| s / R and
// |k| (m - M) / R; with R = 0, t = (1 - k) m + k M.
inline double WolfGap(double weight, double range) {
  if (!(std::fabs(weight) <= kMostFastWeight)) return HUGE_VAL;
  const double k = std::fabs(weight);
  const double ratio = range > 0 ? 1 + kDeviationGap / range : 0;
  const double slopeMean = std::fabs(1 - weight) + k * ratio;
  const double slopeDeviation = range > 0 ? k * 256 / range : 0;
  return ThresholdGap(slopeMean, slopeDeviation, 256 * (slopeMean + k + k * ratio));
}

// For Sauvola's t = m (1 + k (s / R - 1)) with s <= 181: slopes 1 + |k| (1 + 181 / R) and
// |k| m / R.
inline double SauvolaRangeGap(double weight, double range) {
  if (!(std::fabs(weight) <= kMostFastWeight) || !(range > 0)) return HUGE_VAL;
  const double k = std::fabs(weight);
  const double slopeMean = 1 + k * (1 + 181 / range);
  return ThresholdGap(slopeMean, k * 256 / range, 256 * slopeMean);
}

#endif
