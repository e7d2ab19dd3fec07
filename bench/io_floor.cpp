// The floor for a whole run of the tool: load a picture with FreeImage, threshold it
// globally at 128 and save the one-bit TIFF with default flags, as lumivane does around its
// own work. Usage: io_floor <input> (writes floor.tif in the current directory).
#include <FreeImage.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: io_floor <input>\n", stderr);
    return 2;
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[1], 0);
  FIBITMAP* input = FreeImage_Load(format, argv[1], 0);
  if (input == nullptr) return 1;
  FIBITMAP* output = FreeImage_Threshold(input, 128);
  const bool saved = output != nullptr && FreeImage_Save(FIF_TIFF, output, "floor.tif", 0);
  if (output != nullptr) FreeImage_Unload(output);
  FreeImage_Unload(input);
  return saved ? 0 : 1;
}
