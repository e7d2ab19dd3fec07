#include "binarization/binarization.h"

#include "binarization/sauvola_kernel.h"

FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight) {
  return BinarizeSauvola(source, size, weight, 0);
}

FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads) {
  if (source == nullptr || size < 0 || threads < 0) return nullptr;
  // The kernel reads one byte per pixel: any other layout would take it past the rows' ends.
  if (FreeImage_GetImageType(source) != FIT_BITMAP || FreeImage_GetBPP(source) != 8) return nullptr;
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  const unsigned srcPitch = FreeImage_GetPitch(source);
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

  if (!ThresholdSauvola(srcBits, srcPitch, static_cast<int>(width), static_cast<int>(height),
                        size >> 1, weight, dstBits, FreeImage_GetPitch(output.get()), threads)) {
    return nullptr;
  }

  FreeImage_SetDotsPerMeterX(output.get(), FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(output.get(), FreeImage_GetDotsPerMeterY(source));
  return output.release();
}
