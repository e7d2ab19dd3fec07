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

// The background-normalised Otsu threshold with a reduction by factor and a median over
// (2 * radius + 1) cells.
std::vector<std::uint8_t> OracleNormalisedOtsu(const GrayPicture& picture, int factor, int radius);

// white with the 8-connected black components of fewer than minPixels pixels made white.
std::vector<std::uint8_t> OracleDespeckle(const std::vector<std::uint8_t>& white, int width,
                                          int height, long long minPixels);

#endif
