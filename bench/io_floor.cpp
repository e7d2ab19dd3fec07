// The floor for a whole run of the tool: the codecs alone. Loads the picture as lumivane
// does and saves a one-bit TIFF of the same size and content with default flags, computing
// nothing in between: the one-bit picture's bits are read from a raw file made beforehand
// (a megabyte or so from the page cache). With the process's own start, what is left of a
// run of the tool beyond this is lumivane's own work.
// With LUMIVANE_BENCH_DURABLE_FLOOR=1 in the environment the floor also makes its file as
// durable as the tool makes its result: the file flushed to the disk, then its directory.
// Usage: io_floor <input> <bits>          writes floor.tif in the current directory
//        io_floor --bits <one-bit tiff> <bits>   makes the raw bits file from a result
#include <FreeImage.h>
#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Flushes the file at path to the disk; false where it cannot be opened or flushed.
bool Flush(const char* path, int flags) {
  const int descriptor = open(path, flags | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool flushed = fsync(descriptor) == 0;
  return close(descriptor) == 0 && flushed;
}

bool WriteBits(const char* tiff, const char* bitsName) {
  // The library's TIFF reader warns, and reports as internal errors, the EXIF tags it looks
  // for in every TIFF and libtiff does not know; nothing to see here, a failure shows below.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  FIBITMAP* picture = FreeImage_Load(FIF_TIFF, tiff, 0);
  if (picture == nullptr || FreeImage_GetBPP(picture) != 1) return false;
  std::FILE* file = std::fopen(bitsName, "wb");
  const std::size_t size = std::size_t{FreeImage_GetPitch(picture)} * FreeImage_GetHeight(picture);
  const bool written =
      file != nullptr && std::fwrite(FreeImage_GetBits(picture), 1, size, file) == size;
  const bool closed = file != nullptr && std::fclose(file) == 0;
  FreeImage_Unload(picture);
  return written && closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bits") == 0) return WriteBits(argv[2], argv[3]) ? 0 : 1;
  if (argc != 3) {
    std::fputs("usage: io_floor <input> <bits> | io_floor --bits <one-bit tiff> <bits>\n", stderr);
    return 2;
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[1], 0);
  FIBITMAP* input = FreeImage_Load(format, argv[1], 0);
  if (input == nullptr) return 1;
  const int width = static_cast<int>(FreeImage_GetWidth(input));
  const int height = static_cast<int>(FreeImage_GetHeight(input));
  FIBITMAP* output = FreeImage_Allocate(width, height, 1);
  bool saved = false;
  if (output != nullptr) {
    RGBQUAD* palette = FreeImage_GetPalette(output);
    palette[0].rgbRed = palette[0].rgbGreen = palette[0].rgbBlue = 0;
    palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
    FreeImage_SetDotsPerMeterX(output, FreeImage_GetDotsPerMeterX(input));
    FreeImage_SetDotsPerMeterY(output, FreeImage_GetDotsPerMeterY(input));
    std::FILE* bits = std::fopen(argv[2], "rb");
    const std::size_t size =
        std::size_t{FreeImage_GetPitch(output)} * static_cast<std::size_t>(height);
    const bool read =
        bits != nullptr && std::fread(FreeImage_GetBits(output), 1, size, bits) == size;
    if (bits != nullptr) std::fclose(bits);
    saved = read && FreeImage_Save(FIF_TIFF, output, "floor.tif", 0);
    const char* durable = std::getenv("LUMIVANE_BENCH_DURABLE_FLOOR");
    if (saved && durable != nullptr && std::strcmp(durable, "1") == 0) {
      saved = Flush("floor.tif", O_RDONLY) && Flush(".", O_RDONLY | O_DIRECTORY);
    }
    FreeImage_Unload(output);
  }
  FreeImage_Unload(input);
  return saved ? 0 : 1;
}
