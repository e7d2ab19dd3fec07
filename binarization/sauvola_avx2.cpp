// The AVX2 row decider: four pixels per instruction, no division and one square root per
// pixel, and the exact arithmetic only where the threshold lies too close to the pixel.
//
// Why the bound holds. Let m = S1 / n, v = (S2 - S1^2 / n) / (n - 1) and t = m (1 + k (s / 128
// - 1)) with s = sqrt(v) be the threshold in exact arithmetic, u = 2^-53 the unit roundoff.
// The exact chain of IsWhiteSauvola computes t_c; this file computes t_a the same way but
// with S1 / n and S1^2 / n as products with the rounded reciprocal 1 / n, and the division
// by n - 1 as a product with 1 / (n - 1). In both, S1^2 / n <= S2 (Cauchy-Schwarz) makes the
// absolute error of the variance at most 6.1 u S2 / (n - 1) <= 12.2 u 255^2 =: e, as pixel
// values are at most 255 and n >= 2; so each deviation is off by at most sqrt(e) + u s,
// and s <= 255 / sqrt(2) < 362 =: D. The remaining five roundings of the chain add at most
// 7 u (1 + |k| (1 + D / 128)) relative to m. Hence, for either evaluation,
//   |t_x - t| <= m (|k| / 128 (sqrt(e) + 2 u D) + 7 u (1 + |k| (1 + D / 128))),
// and twice that bounds |t_a - t_c|. The margin used below, m * kMarginPerMean, takes
// sqrt(e) four times over and 2^-46 for every u term, more than twice that bound (the
// rounding of the margin and of t_a - p included). When |t_a - p| exceeds it, t_c lies on
// the same side of p as t_a, and the decision is the exact chain's; otherwise the exact
// chain itself decides. Weights outside [2^-500, 2^500] in magnitude (other than 0), and
// those that are not finite, would let products underflow or overflow: they take the
// exact chain everywhere (SauvolaBoundHolds).
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "binarization/sauvola_rows.h"

namespace {

constexpr double kInverseDeviationRange = 0.0078125;
constexpr double kRelative = 0x1p-46;
constexpr double kMaxDeviation = 362.0;
// 4 sqrt(2^-48 * 2 * 255^2) >= 4 sqrt(12.2 u 255^2).
const double kDeviationError = 4.0 * std::sqrt(0x1p-48 * 2.0 * 65025.0);

double MarginPerMean(double weight) {
  const double k = std::fabs(weight);
  return k * kInverseDeviationRange * (kDeviationError + kRelative * kMaxDeviation) +
         kRelative * (1.0 + k * (1.0 + kInverseDeviationRange * (kMaxDeviation + kDeviationError)));
}

// Bit i of the index set becomes bit 7 - i: lanes are in column order, bits are not.
struct ReversedBytes {
  unsigned char table[256];
  ReversedBytes() : table() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned r = 0;
      for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
      table[i] = static_cast<unsigned char>(r);
    }
  }
};
const ReversedBytes kReversed;

// Four pixels: bit i of the result is set when pixel x + i is white, and bit i of
// *uncertain when the bound cannot tell.
__attribute__((target("avx2"))) inline unsigned DecideFour(const SauvolaRow& row, int x,
                                                           __m256d weight, __m256d margin,
                                                           unsigned* uncertain) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d range = _mm256_set1_pd(kInverseDeviationRange);
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));

  const __m256d s1 = _mm256_sub_pd(_mm256_loadu_pd(row.sumEnd + x), _mm256_loadu_pd(row.sumStart + x));
  const __m256d s2 =
      _mm256_sub_pd(_mm256_loadu_pd(row.squareEnd + x), _mm256_loadu_pd(row.squareStart + x));
  const __m256d inverseArea = _mm256_loadu_pd(row.inverseArea + x);
  const __m256d inverseAreaLessOne = _mm256_loadu_pd(row.inverseAreaLessOne + x);
  std::int32_t four;
  std::memcpy(&four, row.pixels + x, sizeof four);
  const __m256d pixel = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));

  const __m256d mean = _mm256_mul_pd(s1, inverseArea);
  const __m256d meanSquares = _mm256_mul_pd(_mm256_mul_pd(s1, s1), inverseArea);
  const __m256d variance =
      _mm256_max_pd(_mm256_mul_pd(_mm256_sub_pd(s2, meanSquares), inverseAreaLessOne), zero);
  const __m256d deviation = _mm256_sqrt_pd(variance);
  // t = m * (1 + k * (s / 128 - 1)), in the exact chain's order
  const __m256d threshold = _mm256_mul_pd(
      _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(deviation, range), one), weight), one),
      mean);

  const __m256d distance = _mm256_and_pd(_mm256_sub_pd(threshold, pixel), absMask);
  // A window of zeros has a zero threshold, never above its pixel, whatever the bound says.
  const __m256d sure = _mm256_or_pd(_mm256_cmp_pd(distance, _mm256_mul_pd(mean, margin), _CMP_GT_OQ),
                                    _mm256_cmp_pd(s1, zero, _CMP_EQ_OQ));
  const __m256d black = _mm256_cmp_pd(threshold, pixel, _CMP_GT_OQ);
  *uncertain = ~static_cast<unsigned>(_mm256_movemask_pd(sure)) & 0xfu;
  return ~static_cast<unsigned>(_mm256_movemask_pd(black)) & 0xfu;
}

}  // namespace

bool SauvolaBoundHolds(double weight) {
  const double k = std::fabs(weight);
  return k == 0.0 || (k >= 0x1p-500 && k <= 0x1p500);
}

__attribute__((target("avx2"))) void DecideRowAvx2(const SauvolaRow& row) {
  const __m256d weight = _mm256_set1_pd(row.weight);
  const __m256d margin = _mm256_set1_pd(MarginPerMean(row.weight));
  int x = 0;
  for (; x + 8 <= row.width; x += 8) {
    unsigned lowUncertain = 0;
    unsigned highUncertain = 0;
    unsigned white = DecideFour(row, x, weight, margin, &lowUncertain);
    white |= DecideFour(row, x + 4, weight, margin, &highUncertain) << 4;
    unsigned uncertain = lowUncertain | highUncertain << 4;
    while (uncertain != 0) {
      const int lane = __builtin_ctz(uncertain);
      uncertain &= uncertain - 1;
      if (IsWhiteAt(row, x + lane)) {
        white |= 1u << lane;
      } else {
        white &= ~(1u << lane);
      }
    }
    row.out[x >> 3] = kReversed.table[white];
  }
  DecideRowExactly(row, x);
}
