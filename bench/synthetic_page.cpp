/*
 * Draws a gray A4 page with lines of glyph-like strokes, either clean or with uneven light, a dark
 * margin and noise. Paper is laid first, ink darkens it, and noise comes last so that it covers
 * both. One generator, seeded from the arguments alone, drives the layout, ink and noise, so equal
 * arguments give the same page; adding or moving a draw changes everything drawn after it.
 */
#include "synthetic_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// A small fast generator; the pages only need to look busy, not random.
struct Lcg {
  std::uint64_t state;
  std::uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The product wraps modulo 2^64 by design. The low bits of such a generator repeat in short
    // cycles, so only the top 31 are used.
    return static_cast<std::uint32_t>(state >> 33);
  }
  // Gives 0 to bound - 1; bound must be positive, as zero would divide by zero.
  int Below(int bound) { return static_cast<int>(Next() % static_cast<std::uint32_t>(bound)); }
};

}  // namespace

FIBITMAP* MakeSyntheticPage(int dotsPerInch, bool degraded) {
  // A4 at 600 dots per inch, or at 300 for any other value, whereas scale follows the argument
  // itself.
  const int width = dotsPerInch == 600 ? 4960 : 2480;
  const int height = dotsPerInch == 600 ? 7016 : 3508;
  const double scale = dotsPerInch / 300.0;
  FIBITMAP* page = FreeImage_Allocate(width, height, 8);
  if (page == nullptr) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(page);
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  // An inch is 0.0254 m, so 300 dots per inch become 11811 per metre.
  const auto dotsPerMetre = static_cast<unsigned>(std::lround(dotsPerInch / 0.0254));
  FreeImage_SetDotsPerMeterX(page, dotsPerMetre);
  FreeImage_SetDotsPerMeterY(page, dotsPerMetre);

  // Paper.
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(page, y);
    for (int x = 0; x < width; ++x) {
      double paper = degraded ? 225.0 : 252.0;
      if (degraded) {
        const double fx = static_cast<double>(x) / width;
        const double fy = static_cast<double>(y) / height;
        paper *= 1.0 - 0.3 * fx * fy;                                             // light falls off
        // At the left edge this leaves 0.4 of the light, 225 falling to 90, and the shade fades
        // out over a few hundred pixels.
        paper *= 1.0 - 0.6 * std::exp(-static_cast<double>(x) / (90.0 * scale));  // margin
      }
      row[x] = static_cast<BYTE>(std::lround(paper));
    }
  }

  // Text: lines of words made of glyph-sized strokes, 12 point at the page's resolution.
  Lcg random{static_cast<std::uint64_t>(dotsPerInch) * 7919u + (degraded ? 1u : 2u)};
  const int lineHeight = static_cast<int>(50 * scale);
  const int glyphHeight = static_cast<int>(30 * scale);
  const int stroke = std::max(2, static_cast<int>(3 * scale));
  const int margin = static_cast<int>(250 * scale);
  for (int line = margin; line + lineHeight < height - margin; line += lineHeight) {
    int x = margin;
    while (x < width - margin) {
      // Words have 3 to 10 glyphs; the inner loop's second test cuts a word short at the right
      // margin.
      const int word = 3 + random.Below(8);
      for (int g = 0; g < word && x < width - margin; ++g) {
        const int glyphWidth = static_cast<int>((14 + random.Below(10)) * scale);
        const int ink = degraded ? 40 + random.Below(50) : 20 + random.Below(30);
        // Two or three strokes per glyph: a stem, a bar, sometimes a bowl's side.
        const int strokes = 2 + random.Below(2);
        for (int s = 0; s < strokes; ++s) {
          // The second stroke is the horizontal bar and the others are upright, so each glyph has
          // one bar.
          const bool vertical = s != 1;
          // An upright may start in the glyph's last column and stick out by stroke - 1 pixels, 2
          // at scale 1, which the gap of 4 before the next glyph absorbs.
          const int x0 = x + (vertical ? random.Below(glyphWidth) : 0);
          const int y0 = line + (vertical ? 0 : random.Below(glyphHeight));
          const int x1 = vertical ? x0 + stroke : x + glyphWidth;
          const int y1 = vertical ? line + glyphHeight : y0 + stroke;
          for (int yy = y0; yy < y1 && yy < height; ++yy) {
            // Lines are laid out from the top, while FreeImage's scanline 0 is the bottom one.
            BYTE* row = FreeImage_GetScanLine(page, height - 1 - yy);
            for (int xx = x0; xx < x1 && xx < width; ++xx) {
              // Keeping the darker value means that ink never lightens the paper or an earlier
              // stroke it crosses.
              row[xx] = static_cast<BYTE>(std::min<int>(row[xx], ink));
            }
          }
        }
        x += glyphWidth + static_cast<int>(4 * scale);
      }
      x += static_cast<int>(20 * scale);
    }
  }

  if (degraded) {
    for (int y = 0; y < height; ++y) {
      BYTE* row = FreeImage_GetScanLine(page, y);
      for (int x = 0; x < width; ++x) {
        // Adds -12 to 12. The sum is kept in an int and clamped before narrowing, as a BYTE would
        // wrap; with the present shades it stays between 28 and 237.
        const int noisy = row[x] + random.Below(25) - 12;
        row[x] = static_cast<BYTE>(std::clamp(noisy, 0, 255));
      }
    }
  }
  return page;
}
