#ifndef LUMIVANE_BINARIZATION_BINARIZATION_H
#define LUMIVANE_BINARIZATION_BINARIZATION_H

#include <FreeImage.h>

#include "binarization/sauvola/sauvola_kernel.h"
#include "imaging/bitmap.h"

// Binarizes an 8-bit standard bitmap by Sauvola's local thresholding.
//
// Each pixel is compared with t = m * (1 + weight * (s / 128 - 1)), m and s being the mean
// and sample standard deviation of the pixel values in the square window of side size
// (an even size gives size + 1) centred on it, clipped to the picture. Pixels darker than t
// become black, all others white. The source's bytes are taken as gray levels; its palette
// is ignored and it is only read.
//
// Returns a new one-bit picture of the same size with palette entry 0 black and 1 white and
// the source's resolution in dots per metre, owned by the caller (release it with
// FreeImage_Unload). Returns null when the source is null, is not a FIT_BITMAP of 8 bits
// per pixel or has no pixels, when size is negative, or when memory for the result or the
// working rows cannot be obtained.
//
// The work is shared by as many threads as pay for the picture on the processors this
// process may use (DefaultSauvolaThreads in sauvola_kernel.h).
FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight);

// The same on the given number of threads (no more than the rows), 0 for the default; a
// negative count gives null. The result is the same for every count.
FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads);

// The same, telling told (which may be null) of each band of the result's scan lines, bottom
// row first as the library keeps them, as soon as it is decided (ThresholdSauvolaTelling).
FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads,
                          const BandsDecided* told);

#endif
