#ifndef LUMIVANE_TESTS_SUPPORT_METHOD_ORACLE_H
#define LUMIVANE_TESTS_SUPPORT_METHOD_ORACLE_H

// Brute-force references of the methods beside Sauvola's threshold: every window summed
// pixel by pixel, every median sorted, every component flooded. Each returns one byte per
// pixel, 1 white and 0 black, rows in the picture's order.

#include <cstdint>
#include <vector>

#include "support/oracle.h"

// Sauvola's threshold with range R = the nearest-rank percentile of the windows' deviations,
// each rounded down to a multiple of 1/64 (128 where that is 0), or with the given range.
double OraclePageRange(const GrayPicture& picture, int size, double percentile);
std::vector<std::uint8_t> OracleSauvolaRange(const GrayPicture& picture, int size, double weight,
                                             double range);

// Wolf and Jolion's threshold, M the darkest pixel, R the largest window deviation.
std::vector<std::uint8_t> OracleWolf(const GrayPicture& picture, int size, double weight);

// The page thresholds of a histogram of normalised levels (256 counts): Otsu's t, taken again
// above t while the class up to t holds under 1/200 of the pixels; high t + round(0.1 (255 -
// t)); low 255 - 2 (255 - t), or the mean level of the class the last split put below t if
// higher, rounded down. All -1 where nothing splits.
struct OracleThresholds {
  int otsu;
  int low;
  int high;
};
OracleThresholds OracleThresholdsOf(const std::vector<double>& counts);

// The background-normalised hysteresis threshold with a reduction by factor (lower medians
// of the blocks) and a median over (2 * radius + 1) cells: black where the level is at most
// high and flooded from a pixel at most low; level 255 where the background is below 3/10 of
// the lower median of all its cells (the bed).
std::vector<std::uint8_t> OracleNormalisedOtsu(const GrayPicture& picture, int factor, int radius);

// The stroke widths of a picture (1 white, 0 black): the median, over black pixels, of the
// length of the black run through each along its row (across) and its column (down), lengths
// capped at 1023; the lower of two middle values. 0 and 0 without black.
struct OracleStrokes {
  int across;
  int down;
};
OracleStrokes OracleStrokeWidths(const std::vector<std::uint8_t>& white, int width, int height);

// The smaller stroke width of the first pass that measures a page: the normalised threshold
// with a background of probeSize (factor round(size / 9), radius 4; below 9 a median of
// radius size / 2 alone), the components of fewer than probeMinInk pixels removed.
int OraclePageStrokeWidth(const GrayPicture& picture, int probeSize, long long probeMinInk);

// white with the 8-connected black components of fewer than minPixels pixels made white.
std::vector<std::uint8_t> OracleDespeckle(const std::vector<std::uint8_t>& white, int width,
                                          int height, long long minPixels);

#endif
