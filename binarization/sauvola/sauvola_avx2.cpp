// The AVX2 parts of the kernel: the column sums updated sixteen columns at a time, and a
// row decider that brings each column up to date as it joins the window, slides the
// window sums across the row eight pixels at a time, then decides four pixels per
// instruction with no division and one single-precision square root for eight pixels,
// leaving to the exact arithmetic only the pixels whose threshold lies too close to their
// value.
//
// Why the bound holds. Let m = S1 / n, v = (S2 - S1^2 / n) / (n - 1) and t = m (1 + k (s / 128
// - 1)) with s = sqrt(v) be the threshold in exact arithmetic, u = 2^-53 the unit roundoff.
// Every operation below rounds to nearest, in double and in single precision alike: the
// kernel sets that mode for its whole run, whatever its caller had set, since a directed
// rounding would double the unit roundoffs used here and move the exact chain itself.
// The exact chain of IsWhiteSauvola computes t_c. This file computes an approximation t_a:
// in double, m = S1 / n as a product with the rounded reciprocal 1 / n, S1^2 / n as S1 m, and
// the division by n - 1 as a product with 1 / (n - 1); then in single precision (unit roundoff
// 2^-24) the root and t_a = m (s k / 128 + (1 - k)). In both, S1^2 / n <= S2 (Cauchy-Schwarz)
// makes the absolute error of the variance at most 6.1 u S2 / (n - 1) <= 12.2 u 255^2 =: e,
// as pixel values are at most 255 and n >= 2. So the deviation is off by at most
// sqrt(e) + u s in t_c, and by at most sqrt(e) + 2^-22 s in t_a, with s <= 255 / sqrt(2)
// < 362 =: D. The remaining roundings add at most 7 u (1 + |k| (1 + D / 128)) relative to m
// in t_c, and at most 2^-21 (1 + |k| (1 + D / 128)) in t_a (eight single-precision roundings
// of terms no larger than those). Hence
//   |t_c - t_a| <= m (|k| / 128 (2 sqrt(e) + 2^-22 D + u D)
//                     + (14 u + 2^-21) (1 + |k| (1 + D / 128))).
// The margin used, m * MarginPerMean(k), takes sqrt(e) four times over, 2^-46 for the u
// terms and 2^-20 for the single-precision ones: more than the bound, with room for the
// rounding of the margin itself: t_c lies within the closed bracket [t_a - m margin,
// t_a + m margin]. A window of zeros has m = 0 in both, t_c = 0 and the bracket [0, 0].
// Where the bracket lies above p (t_c > p: black) or not above it (t_c <= p: white), the
// decision is the exact chain's; otherwise the exact chain itself decides.
// Weights whose magnitude is outside [2^-40, 2^40] (other than 0), and those that are not
// finite, could leave single precision's range: they take the exact chain everywhere
// (Avx2DeciderFor).
#include "binarization/sauvola/sauvola_rows.h"

#if LUMIVANE_KERNEL_AVX2
#include <immintrin.h>

#include <cmath>

#include "binarization/sauvola/sauvola_kernel.h"
#include "binarization/sauvola/sauvola_lanes.h"

namespace {

constexpr double kRelative = 0x1p-46;
constexpr double kMaxDeviation = 362.0;
// 4 sqrt(2^-48 * 2 * 255^2) >= 4 sqrt(12.2 u 255^2), plus the single-precision root's
// 2^-22 of the largest deviation.
const double kDeviationError =
    4.0 * std::sqrt(0x1p-48 * 2.0 * static_cast<double>(kMaxSquare)) + 0x1p-22 * kMaxDeviation;

constexpr double kSingleRelative = 0x1p-20;

// Windows of fewer rows than this have columns whose square sums differ by at most
// 2^31 / 8, so that the sum of eight such differences fits 32 bits.
constexpr std::int64_t kMaxNarrowRows = ((std::int64_t{1} << 31) / 8) / kMaxSquare + 1;

float MarginPerMean(double weight) {
  const double k = std::fabs(weight);
  const double scale = 1.0 + k * (1.0 + kInverseDeviationRange * (kMaxDeviation + kDeviationError));
  const double margin = k * kInverseDeviationRange * (kDeviationError + kRelative * kMaxDeviation) +
                        (kRelative + kSingleRelative) * scale;
  // Rounded up into single precision.
  return static_cast<float>(margin * (1.0 + 0x1p-20));
}

// Four lanes of 64-bit differences to the prefix sums within the vector.
__attribute__((target("avx2"))) inline __m256i PrefixOfFour(__m256i q) {
  q = _mm256_add_epi64(q, _mm256_slli_si256(q, 8));
  return _mm256_add_epi64(
      q, _mm256_blend_epi32(_mm256_setzero_si256(), _mm256_permute4x64_epi64(q, 0x55), 0xf0));
}

// 64-bit lanes below 2^52 to double, exactly: add the bits of 2^52 and subtract 2^52.
__attribute__((target("avx2"))) inline __m256d ExactDouble(__m256i lanes) {
  return _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_add_epi64(lanes, _mm256_set1_epi64x(0x4330000000000000LL))),
      _mm256_set1_pd(0x1p52));
}

// The window sums of eight pixels in double, exactly, as two vectors of four.
struct EightSums {
  __m256d low;
  __m256d high;
};

// carry (in every lane) plus the prefix sums of eight 32-bit differences, each at most
// 2^31 / 8 in magnitude so that no prefix passes 32 bits: integers below 2^53, exact. The
// carry moves on to the last of the eight.
__attribute__((target("avx2"))) inline EightSums AddPrefixOfEight(__m256d& carry,
                                                                  __m256i differences) {
  const __m256i prefix = PrefixOfEight(differences);
  const EightSums sums{
      _mm256_add_pd(carry, _mm256_cvtepi32_pd(_mm256_castsi256_si128(prefix))),
      _mm256_add_pd(carry, _mm256_cvtepi32_pd(_mm256_extracti128_si256(prefix, 1)))};
  carry = _mm256_permute4x64_pd(sums.high, 0xff);
  return sums;
}

// The same for differences up to 2^31 in magnitude, whose prefixes are taken in 64 bits.
__attribute__((target("avx2"))) inline EightSums AddWidePrefixOfEight(__m256d& carry,
                                                                      __m256i differences) {
  const __m256i low = PrefixOfFour(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(differences)));
  const __m256i high =
      PrefixOfFour(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(differences, 1)));
  const __m256i highTotal = _mm256_add_epi64(high, _mm256_permute4x64_epi64(low, 0xff));
  const EightSums sums{_mm256_add_pd(carry, ExactDouble(low)),
                       _mm256_add_pd(carry, ExactDouble(highTotal))};
  carry = _mm256_permute4x64_pd(sums.high, 0xff);
  return sums;
}

// What the decider needs of the row, in registers and locals rather than behind a pointer
// that every store to the output might alias.
struct RowView {
  const std::uint32_t* entering;  // column x + reach at index x
  const std::uint32_t* leaving;   // column x - reach - 1 at index x
  const std::uint32_t* enteringSquares;
  const std::uint32_t* leavingSquares;
  const double* inverseArea;
  const double* inverseAreaLessOne;
  const std::uint8_t* pixels;
};

// The mean and the variance of four pixels' windows, in double.
struct Four {
  __m256d mean;
  __m256d variance;
};

__attribute__((target("avx2"))) inline Four StatisticsOfFour(__m256d s1, __m256d s2,
                                                             __m256d inverseArea,
                                                             __m256d inverseAreaLessOne) {
  Four f;
  f.mean = _mm256_mul_pd(s1, inverseArea);
  const __m256d meanSquares = _mm256_mul_pd(s1, f.mean);
  f.variance = _mm256_max_pd(_mm256_mul_pd(_mm256_sub_pd(s2, meanSquares), inverseAreaLessOne),
                             _mm256_setzero_pd());
  return f;
}

__attribute__((target("avx2"))) inline Four StatisticsOfFour(const RowView& row, int x, __m256d s1,
                                                             __m256d s2) {
  return StatisticsOfFour(s1, s2, _mm256_loadu_pd(row.inverseArea + x),
                          _mm256_loadu_pd(row.inverseAreaLessOne + x));
}

__attribute__((target("avx2"))) inline __m256 Join(__m256d low, __m256d high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high),
                              1);
}

struct Constants {
  __m256 scaledWeight;  // k / 128
  __m256 offset;        // 1 - k
  __m256 margin;        // of the threshold, per unit of mean
};

__attribute__((target("avx2"))) inline Constants ConstantsFor(double weight) {
  Constants c;
  c.scaledWeight = _mm256_set1_ps(static_cast<float>(weight * kInverseDeviationRange));
  c.offset = _mm256_set1_ps(static_cast<float>(1.0 - weight));
  c.margin = _mm256_set1_ps(MarginPerMean(weight));
  return c;
}

// Eight thresholds in single precision, t_a = m (s k / 128 + (1 - k)), and the bracket
// t_a -+ m * margin in which the exact chain's threshold lies.
struct Bracket {
  __m256 mean;
  __m256 lower;
  __m256 upper;
};

__attribute__((target("avx2"))) inline Bracket BracketOfEight(const Four& low, const Four& high,
                                                              const Constants& c) {
  Bracket b;
  b.mean = Join(low.mean, high.mean);
  const __m256 deviation = _mm256_sqrt_ps(Join(low.variance, high.variance));
  const __m256 factor = _mm256_add_ps(_mm256_mul_ps(deviation, c.scaledWeight), c.offset);
  b.lower = _mm256_mul_ps(b.mean, _mm256_sub_ps(factor, c.margin));
  b.upper = _mm256_mul_ps(b.mean, _mm256_add_ps(factor, c.margin));
  return b;
}

// Eight pixels: bit i of the result is set where pixel x + i is surely black, bit i of
// *unsure where the bound cannot tell.
__attribute__((target("avx2"))) inline unsigned BlackOfEight(const RowView& row, int x,
                                                             const Four& low, const Four& high,
                                                             const Constants& c, unsigned* unsure) {
  const Bracket b = BracketOfEight(low, high, c);
  const __m256 pixel = _mm256_cvtepi32_ps(PixelsOfEight(row.pixels + x));
  // Surely black when the whole bracket lies above p (t > p), surely white when it does
  // not reach above p (t <= p): so is a window of zeros, whose bracket is [0, 0].
  const __m256 black = _mm256_cmp_ps(b.lower, pixel, _CMP_GT_OQ);
  const __m256 white = _mm256_cmp_ps(b.upper, pixel, _CMP_LE_OQ);
  *unsure = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(black, white))) & 0xffu;
  return static_cast<unsigned>(_mm256_movemask_ps(black));
}

}  // namespace

__attribute__((target("avx2"))) RunningSums SumsBeforeRowAvx2(
    const SauvolaRow<std::uint32_t>& row) {
  __m256i sums = _mm256_setzero_si256();
  __m256i lowSquares = _mm256_setzero_si256();
  __m256i highSquares = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= row.reach; x += 8) {
    // The window's sums fit 32 bits (Avx2DeciderFor); the squares' are widened.
    sums = _mm256_add_epi32(sums, Load(row.columnSum + x));
    const __m256i squares = Load(row.columnSquareSum + x);
    lowSquares =
        _mm256_add_epi64(lowSquares, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(squares)));
    highSquares =
        _mm256_add_epi64(highSquares, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(squares, 1)));
  }
  alignas(32) std::uint32_t sumLanes[8];
  alignas(32) std::uint64_t squareLanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sumLanes), sums);
  _mm256_store_si256(reinterpret_cast<__m256i*>(squareLanes), lowSquares);
  _mm256_store_si256(reinterpret_cast<__m256i*>(squareLanes + 4), highSquares);
  std::uint32_t sum = 0;
  RunningSums total{0, 0};
  for (int lane = 0; lane < 8; ++lane) {
    sum += sumLanes[lane];
    total.squareSum += squareLanes[lane];
  }
  for (; x < row.reach; ++x) {
    sum += row.columnSum[x];
    total.squareSum += row.columnSquareSum[x];
  }
  total.sum = sum;
  return total;
}

namespace {

// The window sums of eight pixels into sums (32-byte aligned: four of S1, then four more,
// then the same of S2), from the differences of the columns entering and leaving the
// window and the sums of the pixel before, which move on to the last of the eight.
template <bool kWideSquares>
__attribute__((target("avx2"))) inline void StoreWindowSums(double* sums, __m256d& sumCarry,
                                                            __m256d& squareCarry,
                                                            __m256i sumDifferences,
                                                            __m256i squareDifferences) {
  const EightSums s1 = AddPrefixOfEight(sumCarry, sumDifferences);
  // Differences of squares stay below 2^31 in magnitude (Avx2DeciderFor).
  const EightSums s2 = kWideSquares ? AddWidePrefixOfEight(squareCarry, squareDifferences)
                                    : AddPrefixOfEight(squareCarry, squareDifferences);
  _mm256_store_pd(sums, s1.low);
  _mm256_store_pd(sums + 4, s1.high);
  _mm256_store_pd(sums + 8, s2.low);
  _mm256_store_pd(sums + 12, s2.high);
}

// The window sums of the row's first vectors pixels (a multiple of eight) into the decider's
// scratch, bringing the columns up to date on the way where the window moves (fused: from
// column reach on, the columns before it being so already). Returns the sums of pixel
// vectors - 1, from those of the pixel before the row.
template <bool kWideSquares>
__attribute__((target("avx2"))) inline RunningSums WindowSumsOfRow(
    const SauvolaRow<std::uint32_t>& source, const RowView& row, RunningSums before, bool fused,
    int vectors) {
  const std::uint8_t* const enteringRow = source.enteringRow;
  const std::uint8_t* const leavingRow = source.leavingRow;
  const int reach = source.reach;
  const int width = source.width;
  // Every lane holds the window sums of the pixel before the next eight, in double: whole
  // numbers below 2^52 (Avx2DeciderFor), so every sum below is exact.
  __m256d sumCarry = _mm256_set1_pd(static_cast<double>(before.sum));
  __m256d squareCarry = _mm256_set1_pd(static_cast<double>(before.squareSum));
  double* const windowSums = source.windowSums;
  int x = 0;
  if (fused) {
    for (; x < vectors && x + reach + 8 <= width; x += 8) {
      const int column = x + reach;
      const __m256i joining = PixelsOfEight(enteringRow + column);
      const __m256i parting = PixelsOfEight(leavingRow + column);
      const __m256i change = _mm256_sub_epi32(joining, parting);
      // joining^2 - parting^2, within 32 bits.
      const __m256i squareChange = _mm256_mullo_epi32(_mm256_add_epi32(joining, parting), change);
      auto* const sumAt = reinterpret_cast<__m256i*>(source.columnSum + column);
      auto* const squareAt = reinterpret_cast<__m256i*>(source.columnSquareSum + column);
      const __m256i entering = _mm256_add_epi32(_mm256_loadu_si256(sumAt), change);
      const __m256i enteringSquares = _mm256_add_epi32(_mm256_loadu_si256(squareAt), squareChange);
      _mm256_storeu_si256(sumAt, entering);
      _mm256_storeu_si256(squareAt, enteringSquares);
      StoreWindowSums<kWideSquares>(
          windowSums + 2 * x, sumCarry, squareCarry,
          _mm256_sub_epi32(entering, Load(row.leaving + x)),
          _mm256_sub_epi32(enteringSquares, Load(row.leavingSquares + x)));
    }
    if (x + reach < width) {
      UpdateColumnsAvx2(source.columnSum + x + reach, source.columnSquareSum + x + reach,
                        enteringRow + x + reach, leavingRow + x + reach, width - x - reach);
    }
  }
  for (; x < vectors; x += 8) {
    StoreWindowSums<kWideSquares>(
        windowSums + 2 * x, sumCarry, squareCarry,
        _mm256_sub_epi32(Load(row.entering + x), Load(row.leaving + x)),
        _mm256_sub_epi32(Load(row.enteringSquares + x), Load(row.leavingSquares + x)));
  }
  return RunningSums{static_cast<std::uint64_t>(_mm256_cvtsd_f64(sumCarry)),
                     static_cast<std::uint64_t>(_mm256_cvtsd_f64(squareCarry))};
}

// The decisions of the row's first vectors pixels from the window sums in the scratch: the
// bound where it holds, the exact arithmetic for the pixels within it.
__attribute__((target("avx2"))) inline void DecideEightsOfRow(
    const SauvolaRow<std::uint32_t>& source, const RowView& row, const Constants& c, int vectors) {
  const double* const windowSums = source.windowSums;
  std::uint8_t* const out = source.out;
  for (int x = 0; x < vectors; x += 8) {
    const double* const sums = windowSums + 2 * x;
    const Four low = StatisticsOfFour(row, x, _mm256_load_pd(sums), _mm256_load_pd(sums + 8));
    const Four high =
        StatisticsOfFour(row, x + 4, _mm256_load_pd(sums + 4), _mm256_load_pd(sums + 12));
    unsigned unsure = 0;
    unsigned black = BlackOfEight(row, x, low, high, c, &unsure);
    for (; unsure != 0; unsure &= unsure - 1) {
      const int lane = __builtin_ctz(unsure);
      const bool white = IsWhiteSauvola(static_cast<std::uint64_t>(sums[lane]),
                                        static_cast<std::uint64_t>(sums[8 + lane]),
                                        source.Area(x + lane), source.weight, row.pixels[x + lane]);
      black = white ? black & ~(1u << lane) : black | 1u << lane;
    }
    out[x >> 3] = WhiteByte(black);
  }
}

// kWideSquares: a window may have rows enough (kMaxNarrowRows) for eight differences of
// its columns' square sums to pass 32 bits.
template <bool kWideSquares>
__attribute__((target("avx2"))) void DecideRow(const SauvolaRow<std::uint32_t>& source) {
  RowView row;
  row.entering = source.columnSum + source.reach;
  row.leaving = source.columnSum - source.reach - 1;
  row.enteringSquares = source.columnSquareSum + source.reach;
  row.leavingSquares = source.columnSquareSum - source.reach - 1;
  row.inverseArea = source.inverseArea;
  row.inverseAreaLessOne = source.inverseAreaLessOne;
  row.pixels = source.pixels;
  const int width = source.width;

  const Constants c = ConstantsFor(source.weight);

  // The rows entering and leaving the window, where the columns are to be brought up to date.
  const std::uint8_t* const enteringRow = source.enteringRow;
  const std::uint8_t* const leavingRow = source.leavingRow;
  const int reach = source.reach;
  const int vectors = width / 8 * 8;
  // Below this reach, a window's leaving columns would be read back while their update is
  // still being stored, which costs more than a separate pass over the columns (measured).
  constexpr int kFusedReach = 8;
  const bool fused = enteringRow != nullptr && reach >= kFusedReach;
  if (enteringRow != nullptr) {
    // Columns 0 to reach - 1 are in the window before pixel 0; then column x + reach joins
    // with pixel x, and is brought up to date just before.
    UpdateColumnsAvx2(source.columnSum, source.columnSquareSum, enteringRow, leavingRow,
                      fused ? reach : width);
  }

  // First the window sums of the whole row, then the decisions: two loops of short chains,
  // whose iterations the processor overlaps, rather than one whose every iteration waits on
  // a long one.
  const RunningSums rest =
      WindowSumsOfRow<kWideSquares>(source, row, SumsBeforeRowAvx2(source), fused, vectors);
  DecideEightsOfRow(source, row, c, vectors);
  DecideRowExactly(source, vectors, rest);
}

}  // namespace

__attribute__((target("avx2"))) void SauvolaAvx2Bracket(const double sum[8],
                                                        const double squareSum[8],
                                                        const double area[8], double weight,
                                                        float lower[8], float upper[8]) {
  Four four[2];
  for (int half = 0; half < 2; ++half) {
    alignas(32) double inverseArea[4];
    alignas(32) double inverseAreaLessOne[4];
    for (int i = 0; i < 4; ++i) {
      inverseArea[i] = 1.0 / area[4 * half + i];
      inverseAreaLessOne[i] = 1.0 / (area[4 * half + i] - 1.0);
    }
    four[half] =
        StatisticsOfFour(_mm256_loadu_pd(sum + 4 * half), _mm256_loadu_pd(squareSum + 4 * half),
                         _mm256_load_pd(inverseArea), _mm256_load_pd(inverseAreaLessOne));
  }
  const Bracket b = BracketOfEight(four[0], four[1], ConstantsFor(weight));
  _mm256_storeu_ps(lower, b.lower);
  _mm256_storeu_ps(upper, b.upper);
}

RowDecider Avx2DeciderFor(std::int64_t maxRows, std::int64_t maxArea, double weight) {
  const double k = std::fabs(weight);
  const bool boundHolds = k == 0.0 || (k >= 0x1p-40 && k <= 0x1p40);
  const bool sumsFit = maxRows * kMaxSquare < (std::int64_t{1} << 31) &&
                       maxArea * 255 < (std::int64_t{1} << 32) &&
                       maxArea * kMaxSquare < (std::int64_t{1} << 52);
  if (!boundHolds || !sumsFit) return nullptr;
  return maxRows < kMaxNarrowRows ? DecideRow<false> : DecideRow<true>;
}

namespace {

// Eight square terms from 16 bits to 32: unsigned squares, or the signed centred terms.
template <bool kCentred>
__attribute__((target("avx2"))) inline __m256i WidenTerms(__m128i terms) {
  return kCentred ? _mm256_cvtepi16_epi32(terms) : _mm256_cvtepu16_epi32(terms);
}

template <bool kCentred>
__attribute__((target("avx2"))) void UpdateColumnsOfRow(std::uint32_t* sums,
                                                        std::uint32_t* squareSums,
                                                        const std::uint8_t* entering,
                                                        const std::uint8_t* leaving, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i in =
        entering != nullptr
            ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entering + x)))
            : zero;
    const __m256i out =
        leaving != nullptr
            ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving + x)))
            : zero;
    // Squares of bytes fit 16 bits unsigned, the centred terms p (p - 256) >= -128^2 signed;
    // their difference is taken in 32.
    const __m256i centre = _mm256_set1_epi16(256);
    const __m256i inSquares = _mm256_mullo_epi16(in, kCentred ? _mm256_sub_epi16(in, centre) : in);
    const __m256i outSquares =
        _mm256_mullo_epi16(out, kCentred ? _mm256_sub_epi16(out, centre) : out);
    const __m256i difference = _mm256_sub_epi16(in, out);
    auto* sumLanes = reinterpret_cast<__m256i*>(sums + x);
    auto* squareLanes = reinterpret_cast<__m256i*>(squareSums + x);
    _mm256_storeu_si256(
        sumLanes, _mm256_add_epi32(_mm256_loadu_si256(sumLanes),
                                   _mm256_cvtepi16_epi32(_mm256_castsi256_si128(difference))));
    _mm256_storeu_si256(
        sumLanes + 1,
        _mm256_add_epi32(_mm256_loadu_si256(sumLanes + 1),
                         _mm256_cvtepi16_epi32(_mm256_extracti128_si256(difference, 1))));
    const __m256i lowSquares =
        _mm256_sub_epi32(WidenTerms<kCentred>(_mm256_castsi256_si128(inSquares)),
                         WidenTerms<kCentred>(_mm256_castsi256_si128(outSquares)));
    const __m256i highSquares =
        _mm256_sub_epi32(WidenTerms<kCentred>(_mm256_extracti128_si256(inSquares, 1)),
                         WidenTerms<kCentred>(_mm256_extracti128_si256(outSquares, 1)));
    _mm256_storeu_si256(squareLanes, _mm256_add_epi32(_mm256_loadu_si256(squareLanes), lowSquares));
    _mm256_storeu_si256(squareLanes + 1,
                        _mm256_add_epi32(_mm256_loadu_si256(squareLanes + 1), highSquares));
  }
  UpdateColumns<std::uint32_t, kCentred>(sums, squareSums, entering, leaving, x, width);
}

}  // namespace

void UpdateColumnsAvx2(std::uint32_t* sums, std::uint32_t* squareSums, const std::uint8_t* entering,
                       const std::uint8_t* leaving, int width) {
  UpdateColumnsOfRow<false>(sums, squareSums, entering, leaving, width);
}

void UpdateCentredColumnsAvx2(std::uint32_t* sums, std::uint32_t* squareSums,
                              const std::uint8_t* entering, const std::uint8_t* leaving,
                              int width) {
  UpdateColumnsOfRow<true>(sums, squareSums, entering, leaving, width);
}

#endif  // LUMIVANE_KERNEL_AVX2
