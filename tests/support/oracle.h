#ifndef LUMIVANE_TESTS_SUPPORT_ORACLE_H
#define LUMIVANE_TESTS_SUPPORT_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A gray picture held plainly for the tests: width * height bytes, rows width apart.
struct GrayPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t At(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// The brute-force reference: for each pixel, sums its clipped window pixel by pixel,
// exactly, and applies Sauvola's threshold. Returns one byte per pixel, 1 white, 0 black.
std::vector<std::uint8_t> OracleSauvola(const GrayPicture& picture, int size, double weight);

// The same for a window that covers the whole picture at every pixel (a size of at least
// twice the larger side plus one): one set of sums serves all pixels, so any size of
// picture can be checked.
std::vector<std::uint8_t> OracleWholePictureWindow(const GrayPicture& picture, double weight);

// Pictures for the tests, all reproducible from their seed.
GrayPicture RandomPicture(int width, int height, unsigned seed);
GrayPicture UniformPicture(int width, int height, std::uint8_t value);
GrayPicture TwoLevelPicture(int width, int height, std::uint8_t dark, std::uint8_t light,
                            unsigned seed);
// Bright paper with faint dark strokes: the squared sums grow fast.
GrayPicture BrightPicture(int width, int height, unsigned seed);

#endif
