#ifndef LUMIVANE_BENCH_SYNTHETIC_PAGE_H
#define LUMIVANE_BENCH_SYNTHETIC_PAGE_H

#include <FreeImage.h>

// An A4 page as an 8-bit FreeImage picture, made in memory: lines of word-like strokes on
// paper. Degraded pages have uneven light, a shadowed margin and noise; bright pages are
// clean white paper, which pushes the window sums of squares towards their maximum.
// dotsPerInch is 300 or 600. The caller owns the picture.
FIBITMAP* MakeSyntheticPage(int dotsPerInch, bool degraded);

#endif
