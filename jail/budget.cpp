#include "jail/budget.h"

#include <algorithm>
#include <cmath>

#include "jail/jpeg_scans.h"

namespace {

// The processor-time budget of a decode (see DecodeBudgetSeconds), from the slowest real
// pictures measured (docs/design.md, Security).
constexpr double kSecondsPerPixel = 200e-9;
constexpr double kMostPixelsPerByte = 1e5;
// Where no header can be read first: for each byte of input, some ten times what the slowest
// such decoder measured takes (GIF, 8.4 us), and never more than the budget of the largest
// picture measured, 40000 by 40000 pixels.
constexpr double kSecondsPerUnclaimedByte = 100e-6;
constexpr double kMostPixels = 1.6e9;
// The address space of a decode (see DecodeMemoryBytes): what the decoder holds before any
// picture, with the stacks and allocator arenas of threads a decoder may start, and a factor
// of the claimed picture's bytes, from the hungriest real decodes measured (WebP and one-bit
// TIFF take twice the picture).
constexpr double kFloorBytes = 256.0 * 1048576;
constexpr double kFloorBytesPerProcessor = 80.0 * 1048576;
constexpr double kBytesPerClaimedByte = 3.0;

}  // namespace

double DecodeBudgetSeconds(std::uint64_t inputBytes, double claimedPixels, const DecodeTime& time) {
  const double bytes = static_cast<double>(inputBytes);
  if (claimedPixels < 0) {
    return std::min(time.floorSeconds + kSecondsPerPixel * kMostPixels,
                    time.floorSeconds + kSecondsPerUnclaimedByte * bytes);
  }
  return time.floorSeconds + kSecondsPerPixel * std::min(claimedPixels, bytes * kMostPixelsPerByte);
}

double MostDecodeBudgetSeconds(std::uint64_t inputBytes, const DecodeTime& time) {
  return std::max(DecodeBudgetSeconds(inputBytes, -1, time),
                  DecodeBudgetSeconds(inputBytes, HUGE_VAL, time));
}

double DecodeMemoryBytes(double claimedBytes, double libraryBytes, int processors,
                         double availableBytes) {
  const double floor = kFloorBytes + kFloorBytesPerProcessor * std::max(processors, 1);
  if (claimedBytes < 0) return availableBytes;
  return std::min(availableBytes,
                  floor + kBytesPerClaimedByte * claimedBytes + std::max(libraryBytes, 0.0));
}

double JpegCoefficientBytes(unsigned width, unsigned height, unsigned components) {
  constexpr double kBytesPerBlock = 64 * 2;
  const auto blocks = [](unsigned pixels) { return std::ceil(pixels / 32.0) * 4.0; };
  return kBytesPerBlock * blocks(width) * blocks(height) *
         std::min(components, kJpegMostComponents);
}
