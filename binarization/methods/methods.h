#ifndef LUMIVANE_BINARIZATION_METHODS_H
#define LUMIVANE_BINARIZATION_METHODS_H

// The binarization methods beside the fixed Sauvola threshold, behind one function that
// takes and gives FreeImage pictures, and their settings from the page's resolution.

#include <FreeImage.h>

#include <cstdint>
#include <limits>

#include "binarization/sauvola/sauvola_kernel.h"

enum class BinarizationMethod {
  // Sauvola's threshold, t = m * (1 + k * (s / 128 - 1)): BinarizeSauvola.
  // Sauvola and Pietikainen, "Adaptive document image binarization", Pattern Recognition 33, 2000.
  kSauvola,
  // The same with the deviation's range R from the page, the percentile of its windows'
  // deviations in place of 128 (local_range.h).
  // Sauvola and Pietikainen, Pattern Recognition 33, 2000, with R from the page.
  kSauvolaPageRange,
  // Wolf and Jolion's variant, t = (1 - k) m + k M + k (s / R) (m - M) (local_range.h).
  // Wolf and Jolion, Pattern Analysis and Applications 6, 2004.
  kWolf,
  // The page divided by its background, then a hysteresis threshold about Otsu's
  // (background_otsu.h).
  // Otsu, "A threshold selection method from gray-level histograms", IEEE SMC 9, 1979.
  // The background's normalisation after Lu, Su and Tan, IJDAR 13, 2010.
  kNormalisedOtsu,
};

// A size or backgroundSize measured on the page: from the strokes of a first pass, the
// normalised method's with strokeProbeSize and the ink components of fewer than
// strokeProbeMinInk pixels removed, whose smaller MeasureStrokeWidths figure w gives the
// window WindowForStrokes(w) or the background BackgroundSizeForStrokes(w).
constexpr int kSizeFromPage = -1;

// A weight measured on the page, WeightForContrast of its PageContrast: a quiet NaN, which no
// number given to the tool can be (test it with std::isnan).
constexpr double kWeightFromPage = std::numeric_limits<double>::quiet_NaN();

// The contrast of a page's ink, from the histogram of its gray levels (counts of each
// level): (median - p1) / (median - darkest), the median the lower median (the level of rank
// floor((n - 1) / 2) from 0 in ascending order of the n pixels), p1 the level of rank
// floor((n - 1) / 100) and darkest the darkest pixel's level; 1 where the median is the
// darkest level (a flat page, or none). Near 1 where the ink reaches the page's darkest
// levels; small where a dark border or a few black marks lie far below faint ink on a
// low-contrast page, whose k must then be small to keep the strokes.
double PageContrast(const std::uint64_t counts[256]);

// The k of method's auto setting for a page of that contrast: a factor by method (0.3 for
// Sauvola, 0.5 for page range and Wolf) times the contrast. The rule and its
// factors were chosen on real pages, by cross-validation by source (docs/methods.md, "Methods for
// degraded pages"); 0 for the normalised method, which takes no weight.
double WeightForContrast(BinarizationMethod method, double contrast);

// The window of the Sauvola methods and Wolf for strokes w pixels thick: 4 * w, at least 15,
// made odd (4w + 1), at most 4093.
int WindowForStrokes(int strokeWidth);

// Everything a method needs; each takes only its own fields. Sizes are in pixels of the
// page as it is: SettingsForResolution scales them with its resolution.
struct BinarizationSettings {
  BinarizationMethod method = BinarizationMethod::kSauvola;
  // Window side (the Sauvola methods, Wolf); an even size means size + 1; kSizeFromPage.
  int size = 31;
  double weight = 0.2;     // k (the Sauvola methods, Wolf); kWeightFromPage
  double percentile = 99;  // of the deviations, for the page's range, in (0, 100]
  // Side of the background's median window (kNormalisedOtsu); kSizeFromPage.
  int backgroundSize = 151;
  // The first pass that measures the strokes, for kSizeFromPage.
  int strokeProbeSize = 51;
  std::int64_t strokeProbeMinInk = 16;
  std::int64_t minInk = 0;  // ink components of fewer pixels are removed after any method; 0 none
  int threads = 0;          // 0 for as many as pay (DefaultSauvolaThreads)
  // Told of Sauvola's bands as they finish (ThresholdSauvolaTelling), where no ink is
  // removed after; may be null.
  const BandsDecided* told = nullptr;
};

// Binarizes an 8-bit standard bitmap by settings.method, then removes the ink components
// of fewer than settings.minInk pixels (despeckle.h). The source's bytes are gray levels;
// its palette is ignored and it is only read. Returns a new one-bit picture of the same
// size with palette entry 0 black and 1 white and the source's resolution in dots per
// metre, owned by the caller (release it with FreeImage_Unload); null when the source is
// null, not a FIT_BITMAP of 8 bits per pixel or empty, when a setting is out of its range
// (a negative size, a backgroundSize below 1, a percentile outside (0, 100], a negative
// thread count), or when memory cannot be obtained.
FIBITMAP* BinarizeWithMethod(FIBITMAP* source, const BinarizationSettings& settings);

// The resolution that settings follow, in dots per inch.
struct PageResolution {
  double dotsPerInch;
  bool recorded;  // false: the picture records none and kAssumedDotsPerInch stands in
};
constexpr double kAssumedDotsPerInch = 300;
// What a tool prints on standard error when it assumes a resolution.
constexpr const char* kAssumedResolutionNote =
    "the input records no resolution; settings for 300 dpi are used";

// The resolutions, in dots per inch, believed where a picture records them and that a
// tool may be told to assume.
constexpr int kLeastDotsPerInch = 100;
constexpr int kMostDotsPerInch = 4800;

// The resolution a picture records in dots per metre, as FreeImage_GetDotsPerMeterX and Y
// give it: their mean, in dots per inch. None is recorded where either is 0, or where the
// resolution is below kLeastDotsPerInch or above kMostDotsPerInch, as FreeImage keeps them
// in whole dots per metre (3937 for 100 dpi, 188976 for 4800): 72 dpi (2835 dots per metre)
// is what FreeImage gives a picture whose file holds none, and no scan of a page is made so
// coarse.
PageResolution ResolutionOf(unsigned dotsPerMetreX, unsigned dotsPerMetreY);

// The settings of method for a page at dotsPerInch: those measured best on real pages
// (docs/methods.md, "Methods for degraded pages"), sizes scaled by dotsPerInch / 300 (windows kept
// odd, at least 3) and ink sizes by its square:
// - every size from the page's strokes (kSizeFromPage), the first pass at 51 pixels with
//   the components of fewer than 16 pixels removed, at 300 dpi;
// - every k from the page's contrast (kWeightFromPage, WeightForContrast).
// Nothing else is changed from the defaults above.
BinarizationSettings SettingsForResolution(BinarizationMethod method, double dotsPerInch);

// The settings of the mode for degraded pages at dotsPerInch: kNormalisedOtsu as
// SettingsForResolution gives it, with the ink components of fewer than 16 pixels (at
// 300 dpi, by the square of the resolution) removed.
BinarizationSettings DegradedPageSettings(double dotsPerInch);

#endif
