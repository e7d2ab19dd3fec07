#include "jail/budget.h"

#include <algorithm>

namespace {

// The processor-time budget of a decode (see DecodeBudgetSeconds), from the slowest real
// pictures measured (README, Security).
constexpr double kSecondsPerPixel = 200e-9;
constexpr double kMostPixelsPerByte = 1e5;

}  // namespace

double DecodeBudgetSeconds(std::uint64_t inputBytes, double claimedPixels) {
  const double most = static_cast<double>(inputBytes) * kMostPixelsPerByte;
  const double pixels = claimedPixels >= 0 ? std::min(claimedPixels, most) : most;
  return kFloorSeconds + kSecondsPerPixel * pixels;
}
