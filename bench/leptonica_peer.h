#ifndef LUMIVANE_BENCH_LEPTONICA_PEER_H
#define LUMIVANE_BENCH_LEPTONICA_PEER_H

// leptonica's Sauvola behind plain pointers: its headers and FreeImage's cannot meet in
// one file (both define IFF_DEFAULT).

#include <cstddef>
#include <cstdint>

struct Pix;

void LeptonicaQuiet();
// An 8-bit leptonica picture holding rows of gray bytes.
Pix* LeptonicaMakeGray(const std::uint8_t* bits, std::size_t pitch, int width, int height);
// pixSauvolaBinarize with a border added; returns the one-bit result or null.
Pix* LeptonicaSauvola(Pix* gray, int halfWindow, double weight);
bool LeptonicaWhiteAt(const Pix* bilevel, int x, int y);
void LeptonicaDestroy(Pix* pix);

#endif
