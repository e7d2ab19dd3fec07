#ifndef LUMIVANE_BINARIZATION_BINARIZATION_H
#define LUMIVANE_BINARIZATION_BINARIZATION_H

// binarization/: 8-bit gray pages to one-bit ones. What is where, and why:
//
// Here, the way in and what the kernel and the methods share:
//   binarization.h    BinarizeSauvola: the tool's fixed threshold, on FreeImage pictures.
//   bands.h           The bands of consecutive rows that every method and the result's
//                     encoder share out over threads (RunInBands, BandsFor, PartThreads,
//                     ReadyThreads), PackRow and NearestRounding.
//   bands_decided.h   BandsDecided, what a binarizer tells of each band as it finishes:
//                     its own header, so that output/ takes it without the kernel.
//
// sauvola/: the exact kernel, a pure function on raw rows that knows no picture library:
//   sauvola_kernel.h  ThresholdSauvola(Telling, OnPath), SauvolaThreshold, IsWhiteSauvola
//                     (the one decision every path makes), its paths, ThreadsFor.
//   sauvola_kernel.cpp   The streaming of the rows in bands and the portable exact path.
//   sauvola_band_starts.h  The column sums each band starts from, summed once for all.
//   sauvola_rows.h    What a row decider is given (SauvolaRow), the column updates.
//   sauvola_avx2.cpp  AVX2, a double-precision bound; the exact arithmetic within it.
//   sauvola_single.cpp   AVX2, a single-precision bound and its proof; its blocks of window
//                     sums in sauvola_single_blocks.h; eight-lane pieces in sauvola_lanes.h.
//   sauvola_threads.cpp  How many threads and bands pay for a picture.
//
// methods/: the opt-in methods, on the bands above, and what follows any method:
//   methods.h         BinarizeWithMethod and its settings, the resolution a page records
//                     and the settings for it (SettingsForResolution, DegradedPageSettings).
//   local_range.h     Sauvola with the deviation's range from the page, and Wolf's variant.
//   background_otsu.h The page over its median background, Otsu's threshold with
//                     hysteresis: the normalised method, the one for degraded pages.
//   window_statistics.h  Every window's mean and deviation, streamed, for the two above.
//   despeckle.h       Removal of small ink components, and the stroke widths measured.
//
// The processors a process may use are the machine's facts (system/processors.h).

#include <FreeImage.h>

#include "binarization/sauvola/sauvola_kernel.h"
#include "imaging/bitmap.h"

// Binarizes an 8-bit standard bitmap by Sauvola's local thresholding.
// Sauvola and Pietikainen, "Adaptive document image binarization", Pattern Recognition 33, 2000.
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
// process may use (DefaultSauvolaThreads in sauvola/sauvola_kernel.h).
FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight);

// The same on the given number of threads (no more than the rows), 0 for the default; a
// negative count gives null. The result is the same for every count.
FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads);

// The same, telling told (which may be null) of each band of the result's scan lines, bottom
// row first as the library keeps them, as soon as it is decided (ThresholdSauvolaTelling).
FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads,
                          const BandsDecided* told);

#endif
