/*
 * Copies gray rows into a leptonica picture, binarizes that into a separate one and reads the
 * result back pixel by pixel; the caller owns both pictures and hands each to LeptonicaDestroy.
 */
#include "leptonica_peer.h"

#include <leptonica/allheaders.h>

void LeptonicaQuiet() { setMsgSeverity(L_SEVERITY_NONE); }

Pix* LeptonicaMakeGray(const std::uint8_t* bits, std::size_t pitch, int width, int height) {
  Pix* pix = pixCreate(width, height, 8);
  if (pix == nullptr) return nullptr;
  for (int y = 0; y < height; ++y) {
    l_uint32* line = pixGetData(pix) + y * pixGetWpl(pix);
    const std::uint8_t* row = bits + static_cast<std::size_t>(y) * pitch;
    // Leptonica packs pixels into 32-bit words from the high byte down, so a plain memcpy of the
    // row would put them out of order on a little-endian machine.
    for (int x = 0; x < width; ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  return pix;
}

Pix* LeptonicaSauvola(Pix* gray, int halfWindow, double weight) {
  Pix* result = nullptr;
  pixSauvolaBinarize(gray, halfWindow, static_cast<l_float32>(weight), 1, nullptr, nullptr, nullptr,
                     &result);
  return result;
}

bool LeptonicaWhiteAt(const Pix* bilevel, int x, int y) {
  Pix* pix = const_cast<Pix*>(bilevel);
  const l_uint32* line = pixGetData(pix) + y * pixGetWpl(pix);
  return GET_DATA_BIT(line, x) == 0;  // a set bit is black in leptonica
}

void LeptonicaDestroy(Pix* pix) { pixDestroy(&pix); }
