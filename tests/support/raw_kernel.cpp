/*
 * Copies a picture into a padded source buffer, lets the kernel write to a prefilled padded
 * output, then unpacks that output to one byte per pixel and checks that the bits outside the
 * picture still hold the fill.
 */
#include "support/raw_kernel.h"

#include <cstring>

namespace {

constexpr std::uint8_t kFill = 0xA5;  // what the output holds before the kernel runs
constexpr std::size_t kSrcSlack = 5;  // source pitch wider than its width
constexpr std::size_t kDstSlack = 3;  // output pitch wider than needed

}  // namespace

KernelRun RunRawKernel(const GrayPicture& picture, const RawKernel& kernel) {
  const auto width = static_cast<std::size_t>(picture.width);
  const auto height = static_cast<std::size_t>(picture.height);
  const std::size_t srcPitch = width + kSrcSlack;
  const std::size_t dstPitch = (width + 7) / 8 + kDstSlack;
  std::vector<std::uint8_t> src(srcPitch * height, 0x7f);
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(src.data() + static_cast<std::size_t>(y) * srcPitch,
                picture.pixels.data() + static_cast<std::size_t>(y) * width, width);
  }
  std::vector<std::uint8_t> dst(dstPitch * height, kFill);
  KernelRun run;
  run.ok = kernel(src.data(), srcPitch, picture.width, picture.height, dst.data(), dstPitch);
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = dst.data() + static_cast<std::size_t>(y) * dstPitch;
    // The leftmost pixel is the highest bit: x = 9 is bit 6 of byte 1.
    for (int x = 0; x < picture.width; ++x) run.white.push_back((row[x / 8] >> (7 - x % 8)) & 1);
    const int used = picture.width % 8;
    if (used != 0) {
      // For width 10, used is 2 and spare is 0x3f, so the low six bits of byte 1 must match the
      // fill. A width divisible by 8 has no such bits.
      const auto spare = static_cast<std::uint8_t>(0xffu >> used);
      if ((row[picture.width / 8] & spare) != (kFill & spare)) run.paddingKept = false;
    }
    for (std::size_t b = (width + 7) / 8; b < dstPitch; ++b) {
      if (row[b] != kFill) run.paddingKept = false;
    }
  }
  return run;
}
