#ifndef LUMIVANE_SAMPLES_DEGRADED_PAGES_H
#define LUMIVANE_SAMPLES_DEGRADED_PAGES_H

// Synthetic degraded pages with their ground truth, for measuring the binarization methods.
// Pure C++: no picture library, no fonts, nothing read or fetched. Every page is made from
// its kind and resolution alone, the same on every machine.

#include <cstdint>
#include <string>
#include <vector>

enum class PageKind {
  kClean,         // print of even weight on even paper, light noise
  kFaint,         // faded print: low contrast that varies along the lines, strokes broken
  kStains,        // print under dark blotches of water and dirt
  kBleedThrough,  // the mirrored text of the other side showing through
  kUnevenLight,   // light falling off to one corner, a binding shadow along one margin
  kThickScript,   // large heavy script with strokes some 18 pixels wide at 300 dpi
  kThinScript,    // small slanted hand with strokes some 2 pixels wide at 300 dpi
};

// Every kind, in the order above.
const std::vector<PageKind>& AllPageKinds();
// Its name, e.g. "bleed-through".
std::string PageKindName(PageKind kind);

// A page and its truth, both width by height, one byte per pixel, the top row first.
struct DegradedPage {
  int width = 0;
  int height = 0;
  int dotsPerInch = 0;
  std::vector<std::uint8_t> gray;  // the scan: gray levels
  std::vector<std::uint8_t> ink;   // the truth: 1 where the page carries ink, 0 paper
};

// A page of the given kind, a quarter of A4 (a 1240 by 1754 pixel crop at 300 dpi, twice
// that in each direction at 600 dpi): the same text at every resolution, scaled.
DegradedPage MakeDegradedPage(PageKind kind, int dotsPerInch);

#endif
