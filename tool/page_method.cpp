#include "tool/page_method.h"

#include "imaging/diagnostics.h"
#include "tool/threads.h"

namespace {

bool HasGrayLevels(FREE_IMAGE_TYPE type, FIBITMAP* page) {
  return type == FIT_BITMAP && FreeImage_GetBPP(page) == 8 &&
         FreeImage_GetColorType(page) == FIC_MINISBLACK;
}

bool Convertible(FREE_IMAGE_TYPE type) {
  return type == FIT_BITMAP || type == FIT_UINT16 || type == FIT_RGB16 || type == FIT_RGBA16;
}

}  // namespace

FIBITMAP* PageMethod::GrayLevels(FIBITMAP* page, BitmapPtr* converted) const {
  // Floating point, complex and wider integers have no gray level FreeImage could give
  // without a scale of the tool's own choosing: refused as without the option.
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(page);
  // Without --gray an 8-bit page is read as its index values, as the fixed form reads it.
  if (HasGrayLevels(type, page) || !Convertible(type) || !options_.gray) return page;
  BitmapPtr gray;
  switch (type) {
    case FIT_BITMAP:
      // Luminance from the colour, or from the palette's colours.
      gray.reset(FreeImage_ConvertToGreyscale(page));
      break;
    case FIT_UINT16:
      // The high byte of each sample: the gray level as 8 bits hold it, not stretched to
      // the page's own darkest and brightest pixel.
      gray.reset(FreeImage_ConvertTo8Bits(page));
      break;
    case FIT_RGB16:
    case FIT_RGBA16: {
      const BitmapPtr colour(FreeImage_ConvertTo24Bits(page));
      if (colour) gray.reset(FreeImage_ConvertToGreyscale(colour.get()));
      break;
    }
    default:
      return page;
  }
  if (!gray) return nullptr;
  FreeImage_SetDotsPerMeterX(gray.get(), FreeImage_GetDotsPerMeterX(page));
  FreeImage_SetDotsPerMeterY(gray.get(), FreeImage_GetDotsPerMeterY(page));
  *converted = std::move(gray);
  return converted->get();
}

std::string PageMethod::GrayLevelsHint(FIBITMAP* page) const {
  if (options_.gray || !Convertible(FreeImage_GetImageType(page))) return "";
  const unsigned bits = FreeImage_GetBPP(page);
  return std::string(options_.input) + ": --gray reads a picture of " + std::to_string(bits) +
         (bits == 1 ? " bit" : " bits") + " per pixel as gray levels";
}

std::string PageMethod::PaletteWarning(FIBITMAP* page) const {
  if (options_.gray || FreeImage_GetImageType(page) != FIT_BITMAP || FreeImage_GetBPP(page) != 8) {
    return "";
  }
  switch (FreeImage_GetColorType(page)) {
    case FIC_MINISWHITE:
      return "the 8-bit palette runs from white to black, so its index values, thresholded as "
             "gray levels, invert the page: --gray reads the palette's gray levels";
    case FIC_PALETTE:
      return "the 8-bit palette is not the gray ramp, and its index values are thresholded as "
             "gray levels: --gray reads the palette's colours as gray levels";
    default:
      return "";
  }
}

BinarizationSettings PageMethod::SettingsFor(FIBITMAP* page, bool recorded) {
  const PageResolution resolution =
      recorded ? ResolutionOf(FreeImage_GetDotsPerMeterX(page), FreeImage_GetDotsPerMeterY(page))
               : PageResolution{kAssumedDotsPerInch, false};
  double dotsPerInch = resolution.dotsPerInch;
  if (!resolution.recorded && FollowsResolution(options_)) {
    if (options_.dotsPerInch > 0) {
      dotsPerInch = options_.dotsPerInch;
    } else if (!noted_) {
      ReportError("%s", kAssumedResolutionNote);
      noted_ = true;
    }
  }
  const BinarizationSettings degraded = DegradedPageSettings(dotsPerInch);
  BinarizationSettings settings =
      options_.degraded ? degraded : SettingsForResolution(options_.method, dotsPerInch);
  if (!options_.sizeAuto) {
    if (options_.method == BinarizationMethod::kNormalisedOtsu) {
      settings.backgroundSize = options_.size;
    } else {
      settings.size = options_.size;
    }
  }
  if (!options_.weightAuto) settings.weight = options_.weight;
  switch (options_.despeckle) {
    case Despeckle::kNone:
      settings.minInk = 0;
      break;
    case Despeckle::kAuto:
      settings.minInk = degraded.minInk;
      break;
    case Despeckle::kPixels:
      settings.minInk = options_.despecklePixels;
      break;
  }
  settings.threads = ThreadsForPage(static_cast<int>(FreeImage_GetWidth(page)),
                                    static_cast<int>(FreeImage_GetHeight(page)));
  return settings;
}
