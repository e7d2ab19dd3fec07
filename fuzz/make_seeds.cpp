// Writes the seed corpora: small pictures in every format FreeImage can write, for the file
// fuzzer, and a handful of kernel inputs. Usage: make_seeds <file corpus dir> <kernel corpus dir>
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Opens in binary mode, replacing an existing file of that name; the directory must already exist,
// since fopen does not create one.
void WriteBytes(const std::string& path, const void* bytes, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(bytes, 1, size, file);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string files = argv[1];
  const std::string kernels = argv[2];
  FIBITMAP* gray = FreeImage_Allocate(37, 23, 8);
  RGBQUAD* palette = FreeImage_GetPalette(gray);
  // A linear grey ramp makes each pixel's index its grey level, so the 24-bit conversion below
  // keeps the same picture.
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  for (int y = 0; y < 23; ++y) {
    BYTE* row = FreeImage_GetScanLine(gray, y);
    // The remainder wraps the slanted gradient: x 36, y 22 gives 252 + 286 = 538, stored as 26.
    for (int x = 0; x < 37; ++x) row[x] = static_cast<BYTE>((x * 7 + y * 13) % 256);
  }
  FIBITMAP* colour = FreeImage_ConvertTo24Bits(gray);
  int written = 0;
  for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(f);
    if (!FreeImage_FIFSupportsWriting(format)) continue;
    const char* name = FreeImage_GetFormatFromFIF(format);
    for (FIBITMAP* picture : {gray, colour}) {
      const unsigned bpp = FreeImage_GetBPP(picture);
      // Many formats take only some depths; the depth also ends the file name, keeping the 8-bit
      // and 24-bit seeds of one format apart.
      if (!FreeImage_FIFSupportsExportBPP(format, static_cast<int>(bpp))) continue;
      const std::string path = files + "/" + name + "-" + std::to_string(bpp);
      if (FreeImage_Save(format, picture, path.c_str(), 0)) ++written;
    }
  }
  // Kernel inputs: width, height, size, weight, then pixels.
  struct Seed {
    std::uint16_t width, height;
    std::int32_t size;
    double weight;
  };
  // The fuzzer maps each stored side to 1 + v % 48 when its top bit is clear, so 300 becomes 13
  // and 9 becomes 10.
  const Seed seeds[] = {{9, 7, 3, 0.2},        {40, 3, 31, -0.2},     {1, 1, 0, 0.0},
                        {300, 300, 599, -0.2}, {17, 64, 1000, 1e300}, {8, 8, 5, 0.0}};
  int index = 0;
  for (const Seed& seed : seeds) {
    unsigned char bytes[sizeof seed + 64];
    // Fields go to offsets 0, 2, 4 and 8 in the machine's byte order, matching the order and
    // widths in which the kernel fuzzer takes them.
    std::memcpy(bytes, &seed.width, 2);
    std::memcpy(bytes + 2, &seed.height, 2);
    std::memcpy(bytes + 4, &seed.size, 4);
    std::memcpy(bytes + 8, &seed.weight, 8);
    // Pixels start after the 16 header bytes; the fuzzer repeats them when the picture needs more.
    // Adding index varies them between seeds.
    for (int i = 16; i < static_cast<int>(sizeof bytes); ++i)
      bytes[i] = static_cast<unsigned char>(i * 29 + index);
    WriteBytes(kernels + "/seed-" + std::to_string(index++), bytes, sizeof bytes);
  }
  std::printf("%d file seeds, %d kernel seeds\n", written, index);
  FreeImage_Unload(colour);
  FreeImage_Unload(gray);
  return 0;
}
