#ifndef LUMIVANE_BINARIZATION_SAUVOLA_SINGLE_BLOCKS_H
#define LUMIVANE_BINARIZATION_SAUVOLA_SINGLE_BLOCKS_H

// Inside the single-precision AVX2 decider (sauvola_single.cpp, whose opening gives the
// bound these serve): the blocks of window sums it writes across a row, sixteen pixels a
// step, and reads back, eight pixels a block. Only for code compiled with AVX2.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binarization/sauvola/sauvola_lanes.h"
#include "binarization/sauvola/sauvola_rows.h"

// Where the window sums of eight pixels lie in the decider's scratch: eight 32-bit sums of
// values, then eight sums of the column square terms, as 32-bit lanes modulo 2^32.
constexpr std::size_t kBlockBytes = 64;

constexpr std::uint32_t kCentre = 128;

// The exact square sum of a window from its sum and the sum of its centred square terms
// (modulo 2^32): the sum of (p - 128)^2 is below 2^31, so exact in 32 bits.
inline std::uint64_t SquareSumOfCentred(std::uint32_t sum, std::uint32_t centredTerms,
                                        std::uint64_t area) {
  const auto centredSquares = static_cast<std::uint32_t>(
      centredTerms + kCentre * kCentre * static_cast<std::uint32_t>(area));
  return centredSquares + 2 * kCentre * std::uint64_t{sum} - kCentre * kCentre * area;
}

// A base for the square sums of a block that are not centred: R, the exact square sum of
// the pixel before the block, rounded to single precision, and that rounding as a whole
// number; each square sum of the block is the base's plus its offset, a 32-bit difference.
struct SquareBase {
  float rounded;
  std::int64_t exact;
};

inline SquareBase SquareBaseOf(std::uint64_t squareSum) {
  const auto rounded = static_cast<float>(static_cast<std::int64_t>(squareSum));
  return {rounded, static_cast<std::int64_t>(rounded)};
}

// The offset of a square sum, given modulo 2^32, from the base: exact as it lies within
// 31 bits of it.
inline std::int32_t OffsetFromBase(std::uint32_t squareSum, const SquareBase& base) {
  return static_cast<std::int32_t>(squareSum - static_cast<std::uint32_t>(base.exact));
}

// b' of eight square sums, given modulo 2^32: fl(fl(R) + fl(offset)).
__attribute__((target("avx2"))) inline __m256 BasedSquareSums(__m256i squareSums,
                                                              const SquareBase& base) {
  const __m256i offsets = _mm256_sub_epi32(
      squareSums, _mm256_set1_epi32(static_cast<std::int32_t>(
                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(base.exact)))));
  return _mm256_add_ps(_mm256_set1_ps(base.rounded), _mm256_cvtepi32_ps(offsets));
}

// The exact sums of one pixel of a block, for the exact chain.
template <bool kCentred>
RunningSums SumsInBlock(const unsigned char* block, int lane, std::uint64_t area,
                        const SquareBase& base) {
  std::uint32_t sum = 0;
  std::memcpy(&sum, block + 4 * lane, sizeof sum);
  std::uint32_t terms = 0;
  std::memcpy(&terms, block + 32 + 4 * lane, sizeof terms);
  if (kCentred) return {sum, SquareSumOfCentred(sum, terms, area)};
  return {sum, static_cast<std::uint64_t>(base.exact + OffsetFromBase(terms, base))};
}

// The running sum of the square terms across the row, modulo 2^32 in 32-bit lanes.
struct SquareCarry {
  __m256i carry;
  __attribute__((target("avx2"))) explicit SquareCarry(std::uint64_t start)
      : carry(_mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(start)))) {}
  // Stores the sums of sixteen pixels from the prefix sums of their two halves' differences.
  __attribute__((target("avx2"))) void Store(unsigned char* first, unsigned char* second,
                                             __m256i low, __m256i high) {
    const __m256i lowTotal = LastOfEight(low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(first + 32), _mm256_add_epi32(carry, low));
    _mm256_store_si256(reinterpret_cast<__m256i*>(second + 32),
                       _mm256_add_epi32(_mm256_add_epi32(carry, lowTotal), high));
    carry = _mm256_add_epi32(carry, _mm256_add_epi32(lowTotal, LastOfEight(high)));
  }
};

// The window sums of sixteen pixels from the columns entering their windows (given) and
// those leaving them (read at leaving and leavingSquares). Each half's prefix sums are taken
// apart from the running sums, which advance by the halves' totals: one addition a step on
// the chain that runs across the row.
__attribute__((target("avx2"))) inline void StoreSixteen(unsigned char* block, __m256i& sumCarry,
                                                         SquareCarry& squareCarry,
                                                         const __m256i entering[2],
                                                         const __m256i enteringSquares[2],
                                                         const std::uint32_t* leaving,
                                                         const std::uint32_t* leavingSquares) {
  unsigned char* const second = block + kBlockBytes;
  const __m256i low = PrefixOfEight(_mm256_sub_epi32(entering[0], Load(leaving)));
  const __m256i high = PrefixOfEight(_mm256_sub_epi32(entering[1], Load(leaving + 8)));
  const __m256i lowTotal = LastOfEight(low);
  _mm256_store_si256(reinterpret_cast<__m256i*>(block), _mm256_add_epi32(sumCarry, low));
  _mm256_store_si256(reinterpret_cast<__m256i*>(second),
                     _mm256_add_epi32(_mm256_add_epi32(sumCarry, lowTotal), high));
  sumCarry = _mm256_add_epi32(sumCarry, _mm256_add_epi32(lowTotal, LastOfEight(high)));
  squareCarry.Store(block, second,
                    PrefixOfEight(_mm256_sub_epi32(enteringSquares[0], Load(leavingSquares))),
                    PrefixOfEight(_mm256_sub_epi32(enteringSquares[1], Load(leavingSquares + 8))));
}

// Brings eight columns up to date: adds the entering row's pixels, subtracts the leaving
// row's, and returns the new sums; kCentred, with the centred square terms.
template <bool kCentred>
__attribute__((target("avx2"))) inline void UpdateEight(std::uint32_t* sums,
                                                        std::uint32_t* squareSums,
                                                        const std::uint8_t* entering,
                                                        const std::uint8_t* leaving, __m256i* sum,
                                                        __m256i* squareSum) {
  const __m256i joining = PixelsOfEight(entering);
  const __m256i parting = PixelsOfEight(leaving);
  const __m256i change = _mm256_sub_epi32(joining, parting);
  // joining^2 - parting^2, or joining (joining - 256) - parting (parting - 256), within 32
  // bits.
  const __m256i both = _mm256_add_epi32(joining, parting);
  const __m256i squareChange = _mm256_mullo_epi32(
      kCentred ? _mm256_sub_epi32(both, _mm256_set1_epi32(2 * kCentre)) : both, change);
  *sum = _mm256_add_epi32(Load(sums), change);
  *squareSum = _mm256_add_epi32(Load(squareSums), squareChange);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), *sum);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(squareSums), *squareSum);
}

#endif
