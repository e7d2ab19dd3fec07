// The AVX2 row decider in single precision: the window sums slide across the row in 32-bit
// lanes, sixteen pixels per step, and each pixel's threshold is bracketed in single
// precision, eight pixels per instruction; only the pixels whose threshold the bracket
// cannot place on one side of their value go to the exact arithmetic.
//
// Why the bracket holds. Notation: n the window's pixel count, 2 <= n < 2^24; S1 the exact
// sum of its values p, S1 < 2^31, and m = S1 / n; the variance is taken of the values
// centred on c, q = p - c: c = 128 where a window's sum of (p - 128)^2 stays below 2^31
// (windows of up to 131071 pixels), so |q| <= 128 =: Q, else c = 0 and Q = 255. T1 and T2
// are the exact sums of q and of q^2 (T1 = S1 - c n, T2 = S2 - 2 c S1 + c^2 n), D = T2 -
// T1^2 / n = S2 - S1^2 / n, v = D / (n - 1), s = sqrt(v), t = m F with F = (1 - k) + (k /
// 128) s: the threshold in exact arithmetic. u = 2^-24 is single precision's unit roundoff,
// w = 2^-53 double's, g_j = j u / (1 - j u); every operation rounds to nearest (the kernel
// sets that mode), and no single-precision operation below underflows or overflows (see
// the end). Facts: T2 <= Q^2 n and T1^2 / n <= T2 (Cauchy-Schwarz), so 0 <= D <= T2; T2 /
// (n - 1) <= 2 Q^2 as n >= 2; and s <= 255 sqrt(n / (n - 1)) / 2 <= 180.4 < 181 =: Smax.
// The decider computes, each result rounded once:
//   a = fl(S1), a' = fl(T1): relative errors at most u (exact below 2^24); centred, b' =
//     fl(T2), and |b' - T2| <= u T2 =: B; not centred, b' from a base (below), and |b' -
//     T2| <= 1.5000002 u Q^2 n =: B;
//   r = fl(1 / n), r1 = fl(1 / (n - 1)) (n exact in single precision), relative error <= u;
//   M = fl(a r): |M - m| <= g3 m; M' = fl(a' r), P = fl(a' M'): |P - T1^2 / n| <= g5 T2;
//   Z = fl(b' - P): |Z - D| <= B + g5 T2 + u (D + B + g5 T2), at most g7 T2 centred and
//     g8 Q^2 n not (T2 <= Q^2 n);
//   V = max(fl(Z r1), 0): |V - v| <= (g7 (1 + g2) + g2) T2 / (n - 1) <= g9 2 Q^2 centred,
//     (g8 (1 + g2) + g2) Q^2 n / (n - 1) <= g10 2 Q^2 not: e (the clamp to 0 only brings V
//     nearer v >= 0), e < 0.0176 centred, e < 0.0776 not;
//   R = fl(sqrt(V)): |sqrt(V) - s| <= sqrt(|V - v|) <= sqrt(e), so |R - s| <= sqrt(e) +
//     u (Smax + sqrt(e)) =: dS (0.1326 centred, 0.2785 not);
//   kw = fl(k / 128) (k / 128 exact in double), c0 = fl(fl64(1 - k)): relative errors at
//     most u and u + w + u w <= g2;
//   G = fl(fl(R kw) + c0). With A = 1 + |k| (1 + (Smax + dS) / 128), which bounds |F|,
//     |1 - k| + |k| R / 128 and so every term: |fl(R kw) - k R / 128| <= g2 |k| R / 128, and
//     |G - F| <= |k| dS / 128 + g2 A + g2 A + u (1 + 2 g2) A <= |k| dS / 128 + g6 A =: EF;
//   lower = fl(M fl(G - g)) and upper = fl(M fl(G + g)), with g the margin per unit of mean
//     below: lower = m (G - g)(1 + q1), upper = m (G + g)(1 + q2), |q1|, |q2| <= g5.
// The exact chain (IsWhiteSauvola) computes t_c, with |t_c - t| <= m Ec, Ec = |k| (sqrt(ed)
// + w Smax) / 128 + g8(w) A, ed = 12.2 w 255^2: its variance is off by at most ed, its root
// by sqrt(ed) + w s, and its five other roundings add at most g8(w) A relative to m
// (binarization/sauvola/sauvola_avx2.cpp makes the same argument with a looser constant).
// Then lower <= m (F + EF - g) + g5 m (A + EF + g) and t_c >= m (F - Ec), so lower <= t_c
// as soon as g (1 - g5) >= EF + Ec + g5 (A + EF); the same condition gives upper >= m (F -
// EF + g) - g5 m (A + EF + g) >= t_c. SingleMarginPerMean takes g as that bound with u for
// w in Ec's roundings, times 1 + 2^-20 for the roundings of its own evaluation and its
// rounding up into single precision. For k = 0.2, g = 2.1e-4 centred: a threshold near 200
// is bracketed within +-0.042 (4.4e-4 and +-0.088 not centred).
// With lower <= t_c <= upper: where lower > p, t_c > p and the pixel is black; where upper
// <= p, t_c <= p and it is white; every other pixel the exact chain decides. A window of
// zeros has M = 0 and the bracket [0, 0] (of either sign), white as t_c = 0 is.
// The column square sums of the centred decider hold p (p - 256) = (p - 128)^2 - 128^2
// (SquareTerm), so that a row of zeros, which stands for a missing row, adds nothing; T2 is
// their window's sum plus 128^2 n, exact in 32-bit lanes modulo 2^32 as it is below 2^31.
// The base. Not centred (c = 0, Q = 255, T2 = S2), the window square sums slide in 32-bit
// lanes modulo 2^32 too, and each block of eight pixels takes them from R, the exact square
// sum of the pixel before the block: its base Bs = fl(R), a whole number, and each pixel's
// offset O = T2 - Bs, which is T2 - Bs modulo 2^32 read as a signed 32-bit number, exact as
// |O| < 2^31: with h the window's rows, at most eight columns join the window and eight
// leave it from that pixel to the block's last, each column's square sum within [0, Q^2
// h], so |T2 - R| <= 8 Q^2 h; |R - Bs| <= u R; and this decider serves windows of at
// most 4128 rows and fewer than 8421505 pixels (Avx2SingleDeciderFor), so |O| <= 8 255^2
// 4128 + u 255^2 8421504 < 2^31 - 2^15. The exact chain takes T2 = Bs + O, and R for the
// next block is the exact square sum of the block's last pixel. The decider is not centred
// only for windows of more than 131071 pixels, which with at most 4128 rows have at
// least 32 columns, so the half window is at least 16 and the picture at least 32 wide:
// every window has at least 17 columns (n >= 17 h), whence 8 Q^2 h < Q^2 n / 2, R <= T2 +
// Q^2 n / 2 <= 1.5 Q^2 n and |O| <= (1/2 + 1.5 u) Q^2 n. Then b' = fl(Bs + fl(O)) = (T2 +
// E)(1 + d) with |E| <= u |O| and |d| <= u: |b' - T2| <= u T2 + u (1 + u) |O| <= (1.5 + 2 u
// + 1.5 u^2) u Q^2 n, the B above.
// Range: |G +- g| <= 2 A < 2^43 for |k| <= 2^40 and M <= 255, so nothing overflows. Every
// nonzero value is far above single precision's least normal 2^-126: a, a' and b' are zero
// or at least 1 in magnitude (whole numbers, b' as the sum of two), r and r1 at least
// 2^-25, so M, M', P >= 2^-25 in magnitude where nonzero, and Z, the difference of two
// such floats, is zero or a multiple of 2^-48; V >= 2^-73, R >= 2^-37, kw >= 2^-48 for |k|
// >= 2^-40, and G +- g, a difference of floats at least 2^-48 apart in their last places,
// is zero or at least 2^-71 in magnitude. Weights outside [2^-40, 2^40] (other than 0) and
// not finite take the exact chain everywhere (Avx2SingleDeciderFor).
#include "binarization/sauvola/sauvola_rows.h"

#if LUMIVANE_KERNEL_AVX2
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "binarization/sauvola/sauvola_kernel.h"
#include "binarization/sauvola/sauvola_lanes.h"
#include "binarization/sauvola/sauvola_single_blocks.h"

namespace {

constexpr double kUnit = 0x1p-24;
constexpr double kDoubleUnit = 0x1p-53;
constexpr double kMaxDeviation = 181.0;

// g_j = j u / (1 - j u) for a unit roundoff u.
constexpr double Gamma(int j, double unit) { return j * unit / (1.0 - j * unit); }

// The centred values lie within +-128, the others within 0 to 255.
constexpr double kCentredRange = 128.0 * 128.0;
constexpr double kRange = static_cast<double>(kMaxSquare);

// g, for values whose squares are at most squareRange, the variance's error bound being
// g_varianceRoundings 2 squareRange.
double SingleMarginPerMean(double weight, double squareRange, int varianceRoundings) {
  const double k = std::fabs(weight);
  const double square = static_cast<double>(kMaxSquare);
  const double varianceError = Gamma(varianceRoundings, kUnit) * 2.0 * squareRange;
  const double deviationError =
      std::sqrt(varianceError) + kUnit * (kMaxDeviation + std::sqrt(varianceError));
  const double terms = 1.0 + k * (1.0 + (kMaxDeviation + deviationError) / 128.0);
  const double factorError = k * deviationError / 128.0 + Gamma(6, kUnit) * terms;
  const double exactError =
      k * (std::sqrt(12.2 * kDoubleUnit * square) + kDoubleUnit * kMaxDeviation) / 128.0 +
      Gamma(8, kUnit) * terms;
  const double margin = (factorError + exactError + Gamma(5, kUnit) * (terms + factorError)) /
                        (1.0 - Gamma(5, kUnit));
  return margin * (1.0 + 0x1p-20);
}

struct SingleConstants {
  __m256 scaledWeight;  // k / 128
  __m256 offset;        // 1 - k
  __m256 margin;        // of the threshold, per unit of mean
};

__attribute__((target("avx2"))) SingleConstants SingleConstantsFor(double weight, bool centred,
                                                                   double marginScale) {
  SingleConstants c;
  c.scaledWeight = _mm256_set1_ps(static_cast<float>(weight * kInverseDeviationRange));
  c.offset = _mm256_set1_ps(static_cast<float>(1.0 - weight));
  // The centred square sums are rounded once, the others from their base (see above).
  const double margin = centred ? SingleMarginPerMean(weight, kCentredRange, 9)
                                : SingleMarginPerMean(weight, kRange, 10);
  c.margin = _mm256_set1_ps(static_cast<float>(margin * marginScale));
  return c;
}

struct SingleBracket {
  __m256 lower;
  __m256 upper;
};

// The bracket of eight thresholds from the window sums in single precision, a of the
// values, centredSum and centredSquareSum of the centred values and their squares, and the
// reciprocals of the windows' pixel counts and of those less one.
__attribute__((target("avx2"))) inline SingleBracket BracketOfEight(__m256 a, __m256 centredSum,
                                                                    __m256 centredSquareSum,
                                                                    __m256 inverseArea,
                                                                    __m256 inverseAreaLessOne,
                                                                    const SingleConstants& c) {
  const __m256 mean = _mm256_mul_ps(a, inverseArea);
  const __m256 centredMean = _mm256_mul_ps(centredSum, inverseArea);
  const __m256 spread = _mm256_sub_ps(centredSquareSum, _mm256_mul_ps(centredSum, centredMean));
  const __m256 variance =
      _mm256_max_ps(_mm256_mul_ps(spread, inverseAreaLessOne), _mm256_setzero_ps());
  const __m256 deviation = _mm256_sqrt_ps(variance);
  // t = m * (s * k / 128 + (1 - k))
  const __m256 factor = _mm256_add_ps(_mm256_mul_ps(deviation, c.scaledWeight), c.offset);
  return {_mm256_mul_ps(mean, _mm256_sub_ps(factor, c.margin)),
          _mm256_mul_ps(mean, _mm256_add_ps(factor, c.margin))};
}

// The pixels from column first to the end of the row, with the exact arithmetic, from the
// window sums of pixel first - 1: of the values and of the centred square terms.
void DecideCentredRowExactly(const SauvolaRow<std::uint32_t>& row, int first, RunningSums sums) {
  auto sum = static_cast<std::uint32_t>(sums.sum);
  auto terms = static_cast<std::uint32_t>(sums.squareSum);
  for (int x = first; x < row.width; ++x) {
    sum += row.columnSum[x + row.reach] - row.columnSum[x - row.reach - 1];
    terms += row.columnSquareSum[x + row.reach] - row.columnSquareSum[x - row.reach - 1];
    const std::uint64_t area = row.Area(x);
    WritePixel(
        row.out, x,
        IsWhiteSauvola(sum, SquareSumOfCentred(sum, terms, area), area, row.weight, row.pixels[x]));
  }
}

// The block of the scratch that holds the window sums of pixels x to x + 7.
inline unsigned char* BlockAt(const SauvolaRow<std::uint32_t>& source, int x) {
  return reinterpret_cast<unsigned char*>(source.windowSums) +
         static_cast<std::size_t>(x / 8) * kBlockBytes;
}

// The window sums of the row's first vectors pixels (a multiple of eight) into the scratch's
// blocks, from those of the pixel before the row, bringing the columns up to date on the
// way where the window moves (fused: from column reach on, the columns before it being so
// already). Inlined: the row's decider compiles as one function, its loops side by side.
template <bool kCentred>
__attribute__((target("avx2"), always_inline)) inline void SumBlocksOfRow(
    const SauvolaRow<std::uint32_t>& source, const RunningSums& before, bool fused, int vectors) {
  const ColumnUpdate update = kCentred ? UpdateCentredColumnsAvx2 : UpdateColumnsAvx2;
  std::uint32_t* const columnSum = source.columnSum;
  std::uint32_t* const columnSquareSum = source.columnSquareSum;
  const int reach = source.reach;
  const int width = source.width;
  const std::uint8_t* const enteringRow = source.enteringRow;
  const std::uint8_t* const leavingRow = source.leavingRow;
  // Sixteen pixels a step: the last step may pass the last vector by eight (the columns are
  // readable that far and the scratch has room).
  __m256i sumCarry = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(before.sum)));
  SquareCarry squareCarry(before.squareSum);
  const std::uint32_t* const leaving = columnSum - reach - 1;
  const std::uint32_t* const leavingSquares = columnSquareSum - reach - 1;
  int x = 0;
  if (fused) {
    for (; x < vectors && x + reach + 16 <= width; x += 16) {
      const int column = x + reach;
      __m256i entering[2];
      __m256i enteringSquares[2];
      for (int half = 0; half < 2; ++half) {
        const int at = column + 8 * half;
        UpdateEight<kCentred>(columnSum + at, columnSquareSum + at, enteringRow + at,
                              leavingRow + at, &entering[half], &enteringSquares[half]);
      }
      StoreSixteen(BlockAt(source, x), sumCarry, squareCarry, entering, enteringSquares,
                   leaving + x, leavingSquares + x);
    }
    if (x + reach < width) {
      update(columnSum + x + reach, columnSquareSum + x + reach, enteringRow + x + reach,
             leavingRow + x + reach, width - x - reach);
    }
  }
  for (; x < vectors; x += 16) {
    const int column = x + reach;
    const __m256i entering[2] = {Load(columnSum + column), Load(columnSum + column + 8)};
    const __m256i enteringSquares[2] = {Load(columnSquareSum + column),
                                        Load(columnSquareSum + column + 8)};
    StoreSixteen(BlockAt(source, x), sumCarry, squareCarry, entering, enteringSquares, leaving + x,
                 leavingSquares + x);
  }
}

// The decisions of the row's first vectors pixels from the scratch's blocks: the bracket
// where it is sure, the exact arithmetic for the pixels within it. Returns the exact square
// sum of pixel vectors - 1 (not centred), from before's.
template <bool kCentred>
__attribute__((target("avx2"))) inline std::uint64_t DecideBlocksOfRow(
    const SauvolaRow<std::uint32_t>& source, const RunningSums& before, int vectors) {
  const int width = source.width;
  const SingleConstants c = SingleConstantsFor(source.weight, kCentred, 1.0);
  std::uint8_t* const out = source.out;
  const std::uint8_t* const pixels = source.pixels;
  const std::uint32_t* const centredSum = source.singleCentring;
  // No centring table where no row of eight is decided here (a narrow picture).
  const std::uint32_t* const centredSquares = centredSum != nullptr ? centredSum + width : nullptr;
  // The exact square sum of the pixel before the block (not centred).
  std::uint64_t squareSumBefore = before.squareSum;
  for (int x = 0; x < vectors; x += 8) {
    const unsigned char* const block = BlockAt(source, x);
    const __m256i sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i terms = _mm256_load_si256(reinterpret_cast<const __m256i*>(block + 32));
    const __m256 a = _mm256_cvtepi32_ps(sum);
    // T1 = S1 - 128 n and T2 = (the square terms' sum) + 128^2 n, exact in 32 bits; or T1 =
    // S1 and T2 from the block's base.
    const __m256 centred =
        kCentred ? _mm256_cvtepi32_ps(_mm256_sub_epi32(sum, Load(centredSum + x))) : a;
    SquareBase base{0.0f, 0};
    __m256 squares;
    if (kCentred) {
      squares = _mm256_cvtepi32_ps(_mm256_add_epi32(terms, Load(centredSquares + x)));
    } else {
      base = SquareBaseOf(squareSumBefore);
      squares = BasedSquareSums(terms, base);
      std::uint32_t last = 0;
      std::memcpy(&last, block + 32 + 28, sizeof last);
      squareSumBefore = static_cast<std::uint64_t>(
          static_cast<std::int64_t>(squareSumBefore) +
          static_cast<std::int32_t>(last - static_cast<std::uint32_t>(squareSumBefore)));
    }
    const SingleBracket bracket =
        BracketOfEight(a, centred, squares, _mm256_loadu_ps(source.singleInverseArea + x),
                       _mm256_loadu_ps(source.singleInverseAreaLessOne + x), c);
    const __m256 pixel = _mm256_cvtepi32_ps(PixelsOfEight(pixels + x));
    // Surely black when the whole bracket lies above p (t > p), surely white when it does
    // not reach above p (t <= p).
    const __m256 black = _mm256_cmp_ps(bracket.lower, pixel, _CMP_GT_OQ);
    const __m256 white = _mm256_cmp_ps(bracket.upper, pixel, _CMP_LE_OQ);
    unsigned blackLanes = static_cast<unsigned>(_mm256_movemask_ps(black));
    unsigned unsure =
        ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(black, white))) & 0xffu;
    for (; unsure != 0; unsure &= unsure - 1) {
      const int lane = __builtin_ctz(unsure);
      const std::uint64_t area = source.Area(x + lane);
      const RunningSums sums = SumsInBlock<kCentred>(block, lane, area, base);
      const bool isWhite =
          IsWhiteSauvola(sums.sum, sums.squareSum, area, source.weight, pixels[x + lane]);
      blackLanes = isWhite ? blackLanes & ~(1u << lane) : blackLanes | 1u << lane;
    }
    out[x >> 3] = WhiteByte(blackLanes);
  }
  return squareSumBefore;
}

// kCentred: the centred square terms; else the squares, each block's from its base.
template <bool kCentred>
__attribute__((target("avx2"))) void DecideRowSingle(const SauvolaRow<std::uint32_t>& source) {
  const ColumnUpdate update = kCentred ? UpdateCentredColumnsAvx2 : UpdateColumnsAvx2;
  std::uint32_t* const columnSum = source.columnSum;
  std::uint32_t* const columnSquareSum = source.columnSquareSum;
  const int reach = source.reach;
  const int width = source.width;
  const int vectors = width / 8 * 8;
  const std::uint8_t* const enteringRow = source.enteringRow;
  const std::uint8_t* const leavingRow = source.leavingRow;
  // Below this reach, a window's leaving columns would be read back while their update is
  // still being stored, which costs more than a separate pass over the columns.
  constexpr int kFusedReach = 8;
  const bool fused = enteringRow != nullptr && reach >= kFusedReach;
  if (enteringRow != nullptr) {
    // Columns 0 to reach - 1 are in the window before pixel 0; then column x + reach joins
    // with pixel x, and is brought up to date just before.
    update(columnSum, columnSquareSum, enteringRow, leavingRow, fused ? reach : width);
  }
  const RunningSums before = SumsBeforeRowAvx2(source);

  // The window sums of the whole row first, sixteen pixels a step, then the decisions.
  SumBlocksOfRow<kCentred>(source, before, fused, vectors);
  const std::uint64_t squareSumBefore = DecideBlocksOfRow<kCentred>(source, before, vectors);
  // The rest of the row from the sums of pixel vectors - 1, as the blocks hold them.
  RunningSums rest = before;
  if (vectors != 0) {
    const unsigned char* const last = BlockAt(source, vectors - 8);
    std::uint32_t sum = 0;
    std::memcpy(&sum, last + 28, sizeof sum);
    rest.sum = sum;
    std::uint32_t terms = 0;
    std::memcpy(&terms, last + 32 + 28, sizeof terms);
    rest.squareSum = kCentred ? terms : squareSumBefore;
  }
  if (kCentred) {
    DecideCentredRowExactly(source, vectors, rest);
  } else {
    DecideRowExactly(source, vectors, rest);
  }
}

}  // namespace

__attribute__((target("avx2"))) void SauvolaSingleBracket(
    const std::uint64_t sum[8], const std::uint64_t squareSum[8], const std::uint64_t area[8],
    const std::uint64_t base[8], double weight, bool centred, double marginScale, float lower[8],
    float upper[8]) {
  alignas(32) float a[8];
  alignas(32) float centredSum[8];
  alignas(32) float centredSquareSum[8];
  alignas(32) float inverseArea[8];
  alignas(32) float inverseAreaLessOne[8];
  for (int lane = 0; lane < 8; ++lane) {
    // Each rounded to nearest once from the exact integer, as the decider's conversions do.
    const auto s1 = static_cast<std::int64_t>(sum[lane]);
    const auto s2 = static_cast<std::int64_t>(squareSum[lane]);
    const auto n = static_cast<std::int64_t>(area[lane]);
    const std::int64_t c = centred ? kCentre : 0;
    a[lane] = static_cast<float>(s1);
    centredSum[lane] = static_cast<float>(s1 - c * n);
    if (centred) {
      centredSquareSum[lane] = static_cast<float>(s2 - 2 * c * s1 + c * c * n);
    } else {
      // As the decider, from the square sum modulo 2^32 and the base's.
      alignas(32) float based[8];
      _mm256_store_ps(based, BasedSquareSums(_mm256_set1_epi32(static_cast<std::int32_t>(
                                                 static_cast<std::uint32_t>(squareSum[lane]))),
                                             SquareBaseOf(base[lane])));
      centredSquareSum[lane] = based[0];
    }
    const auto count = static_cast<float>(n);
    inverseArea[lane] = 1.0f / count;
    inverseAreaLessOne[lane] = 1.0f / (count - 1.0f);
  }
  const SingleBracket bracket = BracketOfEight(
      _mm256_load_ps(a), _mm256_load_ps(centredSum), _mm256_load_ps(centredSquareSum),
      _mm256_load_ps(inverseArea), _mm256_load_ps(inverseAreaLessOne),
      SingleConstantsFor(weight, centred, marginScale));
  _mm256_storeu_ps(lower, bracket.lower);
  _mm256_storeu_ps(upper, bracket.upper);
}

SingleDecider Avx2SingleDeciderFor(std::int64_t maxRows, std::int64_t maxArea, double weight) {
  const double k = std::fabs(weight);
  const bool boundHolds = k == 0.0 || (k >= 0x1p-40 && k <= 0x1p40);
  constexpr std::int64_t kBelow31 = std::int64_t{1} << 31;
  if (!boundHolds) return {nullptr, nullptr, false};
  // Every window's sum and sum of (p - 128)^2 below 2^31: modular 32-bit lanes give them
  // exactly.
  if (maxArea * kCentre * kCentre < kBelow31) {
    return {DecideRowSingle<true>, UpdateCentredColumnsAvx2, true};
  }
  // The square sums from a base per eight pixels, their differences to it within 31 bits.
  if (maxArea * 255 < kBelow31 && maxRows * kMaxSquare * 8 < kBelow31) {
    return {DecideRowSingle<false>, UpdateColumnsAvx2, false};
  }
  return {nullptr, nullptr, false};
}

#endif  // LUMIVANE_KERNEL_AVX2
