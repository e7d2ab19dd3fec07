#ifndef LUMIVANE_TESTS_SUPPORT_RAW_KERNEL_H
#define LUMIVANE_TESTS_SUPPORT_RAW_KERNEL_H

// Runs a binarization kernel on raw buffers laid out as a picture library would not: the
// source's pitch wider than its width, the output's wider than its rows, both filled first
// so that what the kernel must leave alone shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/oracle.h"

using RawKernel = std::function<bool(const std::uint8_t* src, std::size_t srcPitch, int width,
                                     int height, std::uint8_t* dst, std::size_t dstPitch)>;

struct KernelRun {
  bool ok = false;                  // what the kernel returned
  std::vector<std::uint8_t> white;  // one byte per pixel, 1 white
  bool paddingKept = true;          // bits past the last column and the pitch's slack untouched
};

KernelRun RunRawKernel(const GrayPicture& picture, const RawKernel& kernel);

#endif
