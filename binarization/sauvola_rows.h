#ifndef LUMIVANE_BINARIZATION_SAUVOLA_ROWS_H
#define LUMIVANE_BINARIZATION_SAUVOLA_ROWS_H

// Inside the kernel: one scan line's window statistics, as the row deciders see them.

#include <cstdint>

struct SauvolaRow {
  // Window sums of pixel x as differences of exact integers held in doubles:
  // sum = sumEnd[x] - sumStart[x], squares = squareEnd[x] - squareStart[x].
  const double* sumEnd;
  const double* sumStart;
  const double* squareEnd;
  const double* squareStart;
  const double* area;                // the window's pixel count, at least 2
  const double* inverseArea;         // 1 / area, rounded
  const double* inverseAreaLessOne;  // 1 / (area - 1), rounded
  const std::uint8_t* pixels;
  int width;
  double weight;
  std::uint8_t* out;
};

// Decides pixel x exactly.
bool IsWhiteAt(const SauvolaRow& row, int x);

// Writes pixel x's bit: set for white, cleared for black.
inline void WritePixel(std::uint8_t* out, int x, bool white) {
  const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
  out[x >> 3] = static_cast<std::uint8_t>(white ? (out[x >> 3] | mask) : (out[x >> 3] & ~mask));
}

// Decides the pixels from column first on exactly; for the tail of a row.
void DecideRowExactly(const SauvolaRow& row, int first);

// The AVX2 decider; only to be called where the processor has AVX2 and the weight is one
// for which its bound holds (SauvolaBoundHolds).
void DecideRowAvx2(const SauvolaRow& row);
bool SauvolaBoundHolds(double weight);

#endif
