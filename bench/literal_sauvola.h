#ifndef LUMIVANE_BENCH_LITERAL_SAUVOLA_H
#define LUMIVANE_BENCH_LITERAL_SAUVOLA_H

#include <FreeImage.h>

// The baseline: Sauvola binarization as first designed, with four summed-area tables of
// 32-bit cells (16 bytes per pixel, allocated afresh on every call) and three divisions
// and a square root per pixel. Its sums wrap past 2^32, so windows over 257 by 257 can
// differ from lumivane's exact results. Returns a new one-bit picture, or null.
FIBITMAP* BinarizeSauvolaLiteral(FIBITMAP* source, int size, double weight);

#endif
