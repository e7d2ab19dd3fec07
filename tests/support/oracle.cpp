/*
 * Provides Sauvola reference decisions and the gray pictures to try them on. Both references take
 * exact integer sums first and go to double only for the variance and the threshold, one summing a
 * window per pixel, the other the whole picture once. The generators start from a zeroed picture
 * and fill it in row order, drawing once per pixel where they use a seed.
 */
#include "support/oracle.h"

#include <algorithm>
#include <cmath>
#include <random>

std::vector<std::uint8_t> OracleSauvola(const GrayPicture& picture, int size, double weight) {
  const int half = size / 2;
  std::vector<std::uint8_t> white;
  white.reserve(picture.pixels.size());
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // The bounds are long long because x + half could overflow an int for a very large size.
      const long long x0 = std::max(0LL, static_cast<long long>(x) - half);
      const long long x1 = std::min(picture.width - 1LL, static_cast<long long>(x) + half);
      const long long y0 = std::max(0LL, static_cast<long long>(y) - half);
      const long long y1 = std::min(picture.height - 1LL, static_cast<long long>(y) + half);
      unsigned long long s1 = 0;
      unsigned long long s2 = 0;
      for (long long v = y0; v <= y1; ++v) {
        for (long long u = x0; u <= x1; ++u) {
          const unsigned long long p = picture.At(static_cast<int>(u), static_cast<int>(v));
          s1 += p;
          s2 += p * p;
        }
      }
      const double area = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
      const double sum = static_cast<double>(s1);
      const double squares = static_cast<double>(s2);
      const double mean = sum / area;
      // A single-pixel window gives 0 / 0, and the NaN threshold makes the pixel white.
      double variance = (squares - sum * sum / area) / (area - 1.0);
      if (area > 1.0 && variance < 0.0) variance = 0.0;
      const double deviation = std::sqrt(variance);
      // 0.0078125 is 1/128. Deviation 64, weight 0.5 and mean 200 give (-0.5 * 0.5 + 1) * 200 =
      // 150.
      const double threshold = ((deviation * 0.0078125 - 1.0) * weight + 1.0) * mean;
      const bool black = threshold > static_cast<double>(picture.At(x, y));
      white.push_back(black ? 0 : 1);
    }
  }
  return white;
}

std::vector<std::uint8_t> OracleWholePictureWindow(const GrayPicture& picture, double weight) {
  unsigned long long s1 = 0;
  // Squares reach 65025 each, so 32 bits would overflow after 66052 white pixels.
  unsigned long long s2 = 0;
  for (std::uint8_t p : picture.pixels) {
    s1 += p;
    s2 += static_cast<unsigned long long>(p) * p;
  }
  const double area = static_cast<double>(picture.pixels.size());
  const double sum = static_cast<double>(s1);
  const double mean = sum / area;
  double variance = (static_cast<double>(s2) - sum * sum / area) / (area - 1.0);
  // Rounding can take a nearly flat picture just below zero, where the root would be NaN.
  if (area > 1.0 && variance < 0.0) variance = 0.0;
  const double threshold = ((std::sqrt(variance) * 0.0078125 - 1.0) * weight + 1.0) * mean;
  std::vector<std::uint8_t> white;
  white.reserve(picture.pixels.size());
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) white.push_back(threshold > picture.At(x, y) ? 0 : 1);
  }
  return white;
}

namespace {

GrayPicture Blank(int width, int height) {
  GrayPicture picture;
  picture.width = width;
  picture.height = height;
  // Both sides are widened before the product, which could overflow an int.
  picture.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  return picture;
}

}  // namespace

GrayPicture RandomPicture(int width, int height, unsigned seed) {
  GrayPicture picture = Blank(width, height);
  // The standard fixes this engine's output, and the low byte is taken directly because the
  // library distributions may differ between implementations.
  std::mt19937 random(seed);
  for (auto& p : picture.pixels) p = static_cast<std::uint8_t>(random() & 0xff);
  return picture;
}

GrayPicture UniformPicture(int width, int height, std::uint8_t value) {
  GrayPicture picture = Blank(width, height);
  std::fill(picture.pixels.begin(), picture.pixels.end(), value);
  return picture;
}

GrayPicture TwoLevelPicture(int width, int height, std::uint8_t dark, std::uint8_t light,
                            unsigned seed) {
  GrayPicture picture = Blank(width, height);
  std::mt19937 random(seed);
  // About one pixel in five is dark.
  for (auto& p : picture.pixels) p = (random() % 5 == 0) ? dark : light;
  return picture;
}

GrayPicture BrightPicture(int width, int height, unsigned seed) {
  GrayPicture picture = Blank(width, height);
  std::mt19937 random(seed);
  for (auto& p : picture.pixels) {
    const auto r = static_cast<unsigned>(random() % 100);
    // About 3 in 100 pixels are strokes of 180 to 182, the others paper of 250 to 255: r = 99
    // gives 250 + 3 = 253.
    p = static_cast<std::uint8_t>(r < 3 ? 180 + r : 250 + r % 6);
  }
  return picture;
}
