#ifndef LUMIVANE_BINARIZATION_SAUVOLA_LANES_H
#define LUMIVANE_BINARIZATION_SAUVOLA_LANES_H

// Inside the kernel: the eight-lane pieces that both AVX2 deciders use. x86 only.

#include <immintrin.h>

#include <cstdint>

__attribute__((target("avx2"))) inline __m256i Load(const std::uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight pixel values in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i PixelsOfEight(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Eight lanes of 32-bit differences to the prefix sums within the vector, modulo 2^32.
__attribute__((target("avx2"))) inline __m256i PrefixOfEight(__m256i d) {
  d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
  d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
  // The low half's total carries into the high half.
  const __m256i lowTotal = _mm256_permutevar8x32_epi32(d, _mm256_set1_epi32(3));
  return _mm256_add_epi32(d, _mm256_blend_epi32(_mm256_setzero_si256(), lowTotal, 0xf0));
}

// The last lane in every lane.
__attribute__((target("avx2"))) inline __m256i LastOfEight(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
}

// Bit i of the index becomes bit 7 - i: lanes are in column order, the bits of a byte are
// not.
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
inline const ReversedBytes kReversed;

// The output byte of eight pixels from the mask of those that are black (bit i: pixel i).
inline std::uint8_t WhiteByte(unsigned black) { return kReversed.table[~black & 0xffu]; }

#endif
