#ifndef LUMIVANE_BINARIZATION_METHODS_DEVIATION_LANES_H
#define LUMIVANE_BINARIZATION_METHODS_DEVIATION_LANES_H

// Inside the methods: the AVX2 decider of the methods that take the page's deviations, on
// the column sums of WindowRows: the window sums slide eight columns at a time, and each
// pixel's estimate (deviation_bounds.h) is formed and compared in lanes, without a trip
// through memory. x86 only.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "binarization/methods/local_range.h"
#include "binarization/methods/window_rows.h"
#include "binarization/sauvola/sauvola_lanes.h"

// The sums of eight windows, slid from the sums of the window before them (in every lane)
// by the columns entering and leaving, modulo 2^32; the new carry is the last lane.
__attribute__((target("avx2"))) inline __m256i SlideEight(const std::uint32_t* columns, int x,
                                                          int reach, __m256i carry) {
  const __m256i entering = Load(columns + x + reach);
  const __m256i leaving = Load(columns + x - reach - 1);
  return _mm256_add_epi32(PrefixOfEight(_mm256_sub_epi32(entering, leaving)), carry);
}

// Four of eight unsigned 32-bit lanes (the high four for high) as doubles.
__attribute__((target("avx2"))) inline __m256d UnsignedHalf(__m256i lanes, bool high) {
  const __m256i flipped = _mm256_xor_si256(lanes, _mm256_set1_epi32(INT32_MIN));
  const __m128i half =
      high ? _mm256_extracti128_si256(flipped, 1) : _mm256_castsi256_si128(flipped);
  return _mm256_add_pd(_mm256_cvtepi32_pd(half), _mm256_set1_pd(2147483648.0));
}

// The estimates of Wolf's threshold and of Sauvola's with a range, in lanes, as
// fast_windows.cpp forms them one pixel at a time: the same operations in the same order.
struct WolfLanes {
  double weight;
  WolfFigures page;
  double inverseRange;  // 0 where R is 0, the ratio then being 0
  __attribute__((target("avx2"))) __m256d operator()(__m256d mean, __m256d deviation) const {
    const __m256d k = _mm256_set1_pd(weight);
    const __m256d darkest = _mm256_set1_pd(page.darkest);
    // t = (1 - k) m + k M + k (s / R) (m - M)
    const __m256d base =
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1 - weight), mean), _mm256_mul_pd(k, darkest));
    const __m256d ratio = _mm256_mul_pd(deviation, _mm256_set1_pd(inverseRange));
    return _mm256_add_pd(base,
                         _mm256_mul_pd(_mm256_mul_pd(k, ratio), _mm256_sub_pd(mean, darkest)));
  }
};

struct SauvolaRangeLanes {
  double weight;
  double inverseRange;
  __attribute__((target("avx2"))) __m256d operator()(__m256d mean, __m256d deviation) const {
    const __m256d one = _mm256_set1_pd(1);
    // t = m * (1 + k * (s / R - 1))
    const __m256d ratio =
        _mm256_sub_pd(_mm256_mul_pd(deviation, _mm256_set1_pd(inverseRange)), one);
    return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(ratio, _mm256_set1_pd(weight)), one), mean);
  }
};

// The start of every row's slide: the sums of the window left of column 0, in every lane.
struct SlideStart {
  __m256i sum;
  __m256i squareSum;
};
__attribute__((target("avx2"))) inline SlideStart StartOfRow(const WindowRow& row) {
  std::uint32_t sum = 0;
  std::uint32_t squareSum = 0;
  for (int x = 0; x < row.reach; ++x) {
    sum += row.columnSum[x];
    squareSum += row.columnSquare[x];
  }
  return {_mm256_set1_epi32(static_cast<std::int32_t>(sum)),
          _mm256_set1_epi32(static_cast<std::int32_t>(squareSum))};
}

// The largest estimate v_e = (n S2 - S1^2) fl(1 / (n (n - 1))) of the row's windows, the
// products exact (window_rows.h), so each lane's the same as one pixel's at a time.
__attribute__((target("avx2"))) inline double LargestVarianceAvx2(const WindowRow& row) {
  SlideStart carry = StartOfRow(row);
  __m256d most = _mm256_setzero_pd();
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int x = 0; x < row.width; x += 8) {
    const __m256i sums = SlideEight(row.columnSum, x, row.reach, carry.sum);
    const __m256i squareSums = SlideEight(row.columnSquare, x, row.reach, carry.squareSum);
    // Lanes past the row hold no window's sums: they count as 0.
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(row.width - x), index);
    for (int h = 0; h < 2; ++h) {
      const __m128i keep =
          h == 0 ? _mm256_castsi256_si128(inside) : _mm256_extracti128_si256(inside, 1);
      const __m256d s1 = _mm256_cvtepi32_pd(h == 0 ? _mm256_castsi256_si128(sums)
                                                   : _mm256_extracti128_si256(sums, 1));
      const __m256d s2 = UnsignedHalf(squareSums, h == 1);
      const __m256d area = _mm256_loadu_pd(row.area + x + 4 * h);
      const __m256d pairs = _mm256_sub_pd(_mm256_mul_pd(area, s2), _mm256_mul_pd(s1, s1));
      const __m256d v = _mm256_mul_pd(pairs, _mm256_loadu_pd(row.inversePairs + x + 4 * h));
      most =
          _mm256_max_pd(most, _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_cvtepi32_epi64(keep))));
    }
    carry = {LastOfEight(sums), LastOfEight(squareSums)};
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, most);
  const double high = lanes[2] > lanes[3] ? lanes[2] : lanes[3];
  const double low = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
  return low > high ? low : high;
}

// The bins, in units of 1 / perBin, of both ends of the span kDeviationGap about each
// window's s_e, as EstimateBinsOf forms them (fast_windows.cpp), into low and high, and the
// window sums, into sums and squareSums; all to a whole block of eight past the row.
__attribute__((target("avx2"))) inline void BinsOfRowAvx2(const WindowRow& row, double perBin,
                                                          double gap, std::int32_t* low,
                                                          std::int32_t* high, double* sums,
                                                          double* squareSums) {
  SlideStart carry = StartOfRow(row);
  const __m256d margin = _mm256_set1_pd(gap);
  const __m256d scale = _mm256_set1_pd(perBin);
  for (int x = 0; x < row.width; x += 8) {
    const __m256i sum = SlideEight(row.columnSum, x, row.reach, carry.sum);
    const __m256i squareSum = SlideEight(row.columnSquare, x, row.reach, carry.squareSum);
    for (int h = 0; h < 2; ++h) {
      const int at = x + 4 * h;
      const __m256d s1 = _mm256_cvtepi32_pd(h == 0 ? _mm256_castsi256_si128(sum)
                                                   : _mm256_extracti128_si256(sum, 1));
      const __m256d s2 = UnsignedHalf(squareSum, h == 1);
      _mm256_storeu_pd(sums + at, s1);
      _mm256_storeu_pd(squareSums + at, s2);
      const __m256d area = _mm256_loadu_pd(row.area + at);
      const __m256d pairs = _mm256_sub_pd(_mm256_mul_pd(area, s2), _mm256_mul_pd(s1, s1));
      const __m256d s =
          _mm256_sqrt_pd(_mm256_mul_pd(pairs, _mm256_loadu_pd(row.inversePairs + at)));
      const __m256d lower = _mm256_max_pd(_mm256_sub_pd(s, margin), _mm256_setzero_pd());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(low + at),
                       _mm256_cvttpd_epi32(_mm256_mul_pd(lower, scale)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(high + at),
                       _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_add_pd(s, margin), scale)));
    }
    carry = {LastOfEight(sum), LastOfEight(squareSum)};
  }
}

// Four pixels' estimates from their window sums: the black ones (t_e - gap > p) and the
// white ones (t_e + gap <= p), as bit masks.
template <typename Lanes>
__attribute__((target("avx2"))) inline void DecideFour(const WindowRow& row, int x, __m256d sum,
                                                       __m256d squareSum, __m256d pixels,
                                                       __m256d gap, const Lanes& estimated,
                                                       unsigned* white, unsigned* black) {
  const __m256d area = _mm256_loadu_pd(row.area + x);
  const __m256d pairs = _mm256_sub_pd(_mm256_mul_pd(area, squareSum), _mm256_mul_pd(sum, sum));
  const __m256d deviation =
      _mm256_sqrt_pd(_mm256_mul_pd(pairs, _mm256_loadu_pd(row.inversePairs + x)));
  const __m256d mean = _mm256_mul_pd(sum, _mm256_loadu_pd(row.inverseArea + x));
  const __m256d t = estimated(mean, deviation);
  *white = static_cast<unsigned>(
      _mm256_movemask_pd(_mm256_cmp_pd(_mm256_add_pd(t, gap), pixels, _CMP_LE_OQ)));
  *black = static_cast<unsigned>(
      _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(t, gap), pixels, _CMP_GT_OQ)));
}

// The black pixels, as a bit mask, of the block of eight at x whose pixels are p and window
// sums sums and squareSums, present those of the row: each by its estimate where that is
// more than gap from its value, else by exactWhite(x, S1, S2), the exact chain.
template <typename Lanes, typename ExactWhite>
__attribute__((target("avx2"))) inline unsigned BlackOfBlock(const WindowRow& row, int x, __m256i p,
                                                             __m256i sums, __m256i squareSums,
                                                             __m256d gap, const Lanes& estimated,
                                                             const ExactWhite& exactWhite,
                                                             unsigned present) {
  unsigned white[2];
  unsigned black[2];
  for (int h = 0; h < 2; ++h) {
    const __m256d s1 = _mm256_cvtepi32_pd(h == 0 ? _mm256_castsi256_si128(sums)
                                                 : _mm256_extracti128_si256(sums, 1));
    const __m256d pixelHalf =
        _mm256_cvtepi32_pd(h == 0 ? _mm256_castsi256_si128(p) : _mm256_extracti128_si256(p, 1));
    DecideFour(row, x + 4 * h, s1, UnsignedHalf(squareSums, h == 1), pixelHalf, gap, estimated,
               &white[h], &black[h]);
  }
  unsigned blackBits = black[0] | black[1] << 4;
  const unsigned open = ~(blackBits | white[0] | white[1] << 4) & present;
  if (open == 0) return blackBits;
  alignas(32) std::uint32_t sum[8];
  alignas(32) std::uint32_t squareSum[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sum), sums);
  _mm256_store_si256(reinterpret_cast<__m256i*>(squareSum), squareSums);
  for (unsigned rest = open; rest != 0; rest &= rest - 1) {
    const auto bit = static_cast<unsigned>(__builtin_ctz(rest));
    if (!exactWhite(x + static_cast<int>(bit), sum[bit], squareSum[bit])) blackBits |= 1u << bit;
  }
  return blackBits;
}

// Decides the row into out as !(threshold(m_c, s_c) > p), by BlackOfBlock. The bits past
// the last column keep their value.
template <typename Lanes, typename ExactWhite>
__attribute__((target("avx2"))) void DecideRowAvx2(const WindowRow& rowRef, double gap,
                                                   const Lanes& estimatedRef,
                                                   const ExactWhite& exactWhite,
                                                   std::uint8_t* out) {
  // Copies, which the stores of the result, bytes that may alias anything, leave alone.
  const WindowRow row = rowRef;
  const Lanes estimated = estimatedRef;
  SlideStart carry = StartOfRow(row);
  const __m256d margin = _mm256_set1_pd(gap);
  int x = 0;
  for (; x < row.width; x += 8) {
    carry = {SlideEight(row.columnSum, x, row.reach, carry.sum),
             SlideEight(row.columnSquare, x, row.reach, carry.squareSum)};
    if (row.width - x < 8) break;
    const unsigned black = BlackOfBlock(row, x, PixelsOfEight(row.pixels + x), carry.sum,
                                        carry.squareSum, margin, estimated, exactWhite, 0xffu);
    out[x >> 3] = WhiteByte(black);
    carry = {LastOfEight(carry.sum), LastOfEight(carry.squareSum)};
  }
  if (x >= row.width) return;
  // The last pixels, read from a copy so as not to read past the row.
  const int rest = row.width - x;
  alignas(8) std::uint8_t tail[8] = {};
  std::memcpy(tail, row.pixels + x, static_cast<std::size_t>(rest));
  const unsigned present = 0xffu >> (8 - rest);
  const unsigned black = BlackOfBlock(row, x, PixelsOfEight(tail), carry.sum, carry.squareSum,
                                      margin, estimated, exactWhite, present);
  const std::uint8_t decided = WhiteByte(black & present);
  const auto kept = static_cast<std::uint8_t>(0xffu >> rest);
  out[x >> 3] = static_cast<std::uint8_t>((out[x >> 3] & kept) | (decided & ~kept));
}

#endif
