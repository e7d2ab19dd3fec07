// Fuzzes the thresholding kernel: the bytes give the picture's size, the window, the weight
// and the pixels. Every path must agree with every other, and with the brute-force oracle
// where that is affordable; AddressSanitizer watches the buffers, which are allocated to
// their exact sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binarization/sauvola/sauvola_kernel.h"
#include "support/oracle.h"

namespace {

template <typename T>
T Take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Mostly small pictures, which the oracle can check; a top bit asks for up to 1024.
  auto side = [](std::uint16_t v) { return 1 + v % ((v & 0x8000) != 0 ? 1024 : 48); };
  const int width = side(Take<std::uint16_t>(data, size));
  const int height = side(Take<std::uint16_t>(data, size));
  if (static_cast<long>(width) * height > 1 << 20) return 0;
  const std::int32_t windowSize = Take<std::int32_t>(data, size);
  const double weight = Take<double>(data, size);

  GrayPicture picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    picture.pixels[i] = size == 0 ? static_cast<std::uint8_t>(i * 37) : data[i % size];
  }
  const std::size_t srcPitch = static_cast<std::size_t>(width) + (windowSize & 3);
  std::vector<std::uint8_t> src(srcPitch * static_cast<std::size_t>(height));
  const auto columns = static_cast<std::size_t>(width);
  const auto rows = static_cast<std::size_t>(height);
  for (std::size_t y = 0; y < rows; ++y) {
    std::memcpy(&src[y * srcPitch], &picture.pixels[y * columns], columns);
  }
  const std::size_t dstPitch = (static_cast<std::size_t>(width) + 7) / 8;
  const int halfWindow = windowSize >> 1;

  std::vector<std::vector<std::uint8_t>> results;
  for (SauvolaPath path : {SauvolaPath::kAuto, SauvolaPath::kExact32, SauvolaPath::kAvx2Bound,
                           SauvolaPath::kAvx2Single, SauvolaPath::kExact64}) {
    if (!SauvolaPathAvailable(path)) continue;
    std::vector<std::uint8_t> dst(dstPitch * static_cast<std::size_t>(height), 0x5a);
    const bool ok = ThresholdSauvolaOnPath(path, src.data(), srcPitch, width, height, halfWindow,
                                           weight, dst.data(), dstPitch);
    if (ok != (halfWindow >= 0)) std::abort();
    if (!ok) return 0;
    results.push_back(std::move(dst));
  }
  for (const auto& result : results) {
    if (result != results.front()) std::abort();
  }
  // The oracle costs the picture's size times the window's: only for small cases.
  const long spanX = std::min<long>(width, 2L * halfWindow + 1);
  const long spanY = std::min<long>(height, 2L * halfWindow + 1);
  if (static_cast<long>(width) * height * spanX * spanY <= 4000000) {
    const std::vector<std::uint8_t> white = OracleSauvola(picture, windowSize, weight);
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < columns; ++x) {
        const int bit = (results.front()[y * dstPitch + x / 8] >> (7 - x % 8)) & 1;
        if (bit != white[y * columns + x]) std::abort();
      }
    }
  }
  return 0;
}
