#include "binarization/methods/methods.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "binarization/binarization.h"
#include "binarization/methods/background_otsu.h"
#include "binarization/methods/despeckle.h"
#include "binarization/methods/local_range.h"
#include "binarization/sauvola/sauvola_kernel.h"

namespace {

constexpr double kMetresPerInch = 0.0254;

// Whole dots per metre for a resolution in dots per inch, rounded to nearest as FreeImage
// rounds what a file records (PNG, TIFF and JPEG alike): 100 dpi is kept as 3937, which is
// 99.9998 dpi.
double KeptDotsPerMetre(double dotsPerInch) {
  return std::floor(dotsPerInch / kMetresPerInch + 0.5);
}

// The settings at 300 dpi, from the measurements on real pages (docs/methods.md): the window in
// pixels and the weight, by method; the normalised method's background and Wolf's weight
// come from the page, and so do the weights, each WeightForContrast.
struct MethodDefaults {
  BinarizationMethod method;
  int size;
  double weight;
};
constexpr MethodDefaults kDefaults[] = {
    {BinarizationMethod::kSauvola, kSizeFromPage, kWeightFromPage},
    {BinarizationMethod::kSauvolaPageRange, kSizeFromPage, kWeightFromPage},
    {BinarizationMethod::kWolf, kSizeFromPage, kWeightFromPage},
    {BinarizationMethod::kNormalisedOtsu, kSizeFromPage, 0},
};
// The k for a page of contrast 1, by method (WeightForContrast).
constexpr double kMostSauvolaWeight = 0.3;
constexpr double kMostRangeWeight = 0.5;
constexpr double kMostWolfWeight = 0.5;
constexpr int kStrokeProbeSize = 51;
constexpr std::int64_t kStrokeProbeMinInk = 16;
constexpr std::int64_t kDegradedMinInk = 16;

int ScaledWindow(int size, double scale) {
  int scaled = static_cast<int>(std::lround(size * scale));
  if (scaled % 2 == 0) ++scaled;
  return scaled < 3 ? 3 : scaled;
}

// The smaller stroke width of the normalised method's first pass, written into dst.
bool MeasurePageStrokes(const BinarizationSettings& settings, const BYTE* src, unsigned srcPitch,
                        int width, int height, BYTE* dst, unsigned dstPitch, int* strokeWidth) {
  if (!ThresholdNormalisedOtsu(src, srcPitch, width, height, settings.strokeProbeSize, dst,
                               dstPitch, settings.threads, settings.strokeProbeMinInk)) {
    return false;
  }
  const StrokeWidths strokes = MeasureStrokeWidths(dst, dstPitch, width, height, settings.threads);
  if (strokes.across < 0) return false;
  *strokeWidth = std::min(strokes.across, strokes.down);
  return true;
}

// settings.weight, or where it is kWeightFromPage the method's WeightForContrast of the
// page's PageContrast.
double WeightOf(const BinarizationSettings& settings, const BYTE* src, unsigned srcPitch, int width,
                int height) {
  if (!std::isnan(settings.weight)) return settings.weight;
  std::uint64_t counts[256] = {};
  for (int y = 0; y < height; ++y) {
    const BYTE* row = src + static_cast<std::size_t>(y) * srcPitch;
    for (int x = 0; x < width; ++x) ++counts[row[x]];
  }
  return WeightForContrast(settings.method, PageContrast(counts));
}

bool Decide(const BinarizationSettings& settings, const BYTE* src, unsigned srcPitch, int width,
            int height, BYTE* dst, unsigned dstPitch) {
  const bool normalised = settings.method == BinarizationMethod::kNormalisedOtsu;
  int size = settings.size;
  int backgroundSize = settings.backgroundSize;
  if ((normalised ? backgroundSize : size) == kSizeFromPage) {
    // The first pass, into dst itself, which the method then writes again.
    int strokeWidth = 0;
    if (!MeasurePageStrokes(settings, src, srcPitch, width, height, dst, dstPitch, &strokeWidth)) {
      return false;
    }
    size = WindowForStrokes(strokeWidth);
    backgroundSize = BackgroundSizeForStrokes(strokeWidth);
  }
  const int half = size >> 1;
  const double weight = settings.method == BinarizationMethod::kNormalisedOtsu
                            ? 0
                            : WeightOf(settings, src, srcPitch, width, height);
  switch (settings.method) {
    case BinarizationMethod::kSauvola:
      // Ink removed after the bands would change their rows after they were told.
      return ThresholdSauvolaTelling(src, srcPitch, width, height, half, weight, dst, dstPitch,
                                     settings.threads,
                                     settings.minInk > 0 ? nullptr : settings.told);
    case BinarizationMethod::kSauvolaPageRange:
      return ThresholdSauvolaPageRange(src, srcPitch, width, height, half, weight,
                                       settings.percentile, dst, dstPitch, settings.threads);
    case BinarizationMethod::kWolf:
      return ThresholdWolf(src, srcPitch, width, height, half, weight, dst, dstPitch,
                           settings.threads);
    case BinarizationMethod::kNormalisedOtsu:
      // The small components go with the unseeded ones, in one pass.
      return ThresholdNormalisedOtsu(src, srcPitch, width, height, backgroundSize, dst, dstPitch,
                                     settings.threads, settings.minInk);
  }
  return false;
}

}  // namespace

FIBITMAP* BinarizeWithMethod(FIBITMAP* source, const BinarizationSettings& settings) {
  if (source == nullptr || (settings.size < 0 && settings.size != kSizeFromPage) ||
      settings.threads < 0 ||
      (settings.backgroundSize < 1 && settings.backgroundSize != kSizeFromPage) ||
      settings.strokeProbeSize < 1 || !(settings.percentile > 0 && settings.percentile <= 100)) {
    return nullptr;
  }
  // The kernels read one byte per pixel: any other layout would take them past the rows' ends.
  if (FreeImage_GetImageType(source) != FIT_BITMAP || FreeImage_GetBPP(source) != 8) return nullptr;
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  const BYTE* srcBits = FreeImage_GetBits(source);
  // Beyond INT_MAX the library's own int-sized allocation would not hold the picture.
  constexpr unsigned kMaxSide = 0x7fffffffu;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      !FreeImage_HasPixels(source) || srcBits == nullptr) {
    return nullptr;
  }
  BitmapPtr output(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 1));
  if (!output) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(output.get());
  BYTE* dstBits = FreeImage_GetBits(output.get());
  if (palette == nullptr || dstBits == nullptr) return nullptr;
  // Entry 0 black, entry 1 white; the reserved bytes keep what the library gave them.
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  const unsigned dstPitch = FreeImage_GetPitch(output.get());
  // The normalised method removes the small components itself.
  const bool normalised = settings.method == BinarizationMethod::kNormalisedOtsu;
  if (!Decide(settings, srcBits, FreeImage_GetPitch(source), static_cast<int>(width),
              static_cast<int>(height), dstBits, dstPitch) ||
      (!normalised && !RemoveSmallInk(dstBits, dstPitch, static_cast<int>(width),
                                      static_cast<int>(height), settings.minInk))) {
    return nullptr;
  }
  FreeImage_SetDotsPerMeterX(output.get(), FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(output.get(), FreeImage_GetDotsPerMeterY(source));
  return output.release();
}

double PageContrast(const std::uint64_t counts[256]) {
  std::uint64_t pixels = 0;
  for (int level = 0; level < 256; ++level) pixels += counts[level];
  if (pixels == 0) return 1;
  // The level of rank r from 0 in ascending order.
  const auto levelOfRank = [counts](std::uint64_t rank) {
    std::uint64_t below = 0;
    for (int level = 0; level < 256; ++level) {
      below += counts[level];
      if (below > rank) return level;
    }
    return 255;
  };
  const int darkest = levelOfRank(0);
  const int median = levelOfRank((pixels - 1) / 2);
  const int p1 = levelOfRank((pixels - 1) / 100);
  if (median == darkest) return 1;
  return static_cast<double>(median - p1) / (median - darkest);
}

double WeightForContrast(BinarizationMethod method, double contrast) {
  switch (method) {
    case BinarizationMethod::kSauvola:
      return kMostSauvolaWeight * contrast;
    case BinarizationMethod::kSauvolaPageRange:
      return kMostRangeWeight * contrast;
    case BinarizationMethod::kWolf:
      return kMostWolfWeight * contrast;
    case BinarizationMethod::kNormalisedOtsu:
      break;
  }
  return 0;
}

int WindowForStrokes(int strokeWidth) {
  constexpr int kLeast = 15;
  constexpr int kMost = 4093;
  if (strokeWidth > kMost / 4) return kMost;
  return std::max(4 * strokeWidth, kLeast) | 1;
}

PageResolution ResolutionOf(unsigned dotsPerMetreX, unsigned dotsPerMetreY) {
  if (dotsPerMetreX == 0 || dotsPerMetreY == 0) return {kAssumedDotsPerInch, false};
  // Compared in dots per metre, as kept: every resolution from the least to the most in
  // dots per inch that a file records counts, its bounds included.
  const double dotsPerMetre =
      (static_cast<double>(dotsPerMetreX) + static_cast<double>(dotsPerMetreY)) / 2;
  if (dotsPerMetre < KeptDotsPerMetre(kLeastDotsPerInch) ||
      dotsPerMetre > KeptDotsPerMetre(kMostDotsPerInch)) {
    return {kAssumedDotsPerInch, false};
  }
  return {dotsPerMetre * kMetresPerInch, true};
}

BinarizationSettings SettingsForResolution(BinarizationMethod method, double dotsPerInch) {
  const double scale = dotsPerInch / kAssumedDotsPerInch;
  BinarizationSettings settings;
  settings.method = method;
  for (const MethodDefaults& defaults : kDefaults) {
    if (defaults.method != method) continue;
    if (method == BinarizationMethod::kNormalisedOtsu) {
      settings.backgroundSize = defaults.size;
    } else {
      settings.size = defaults.size;
      settings.weight = defaults.weight;
    }
  }
  settings.strokeProbeSize = ScaledWindow(kStrokeProbeSize, scale);
  settings.strokeProbeMinInk =
      static_cast<std::int64_t>(std::lround(kStrokeProbeMinInk * scale * scale));
  return settings;
}

BinarizationSettings DegradedPageSettings(double dotsPerInch) {
  BinarizationSettings settings =
      SettingsForResolution(BinarizationMethod::kNormalisedOtsu, dotsPerInch);
  const double scale = dotsPerInch / kAssumedDotsPerInch;
  settings.minInk = static_cast<std::int64_t>(std::lround(kDegradedMinInk * scale * scale));
  return settings;
}
