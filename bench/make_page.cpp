// Writes a copy of a page scaled by a whole factor (bicubic), e.g. the 300 dpi sample page
// as a 600 dpi one. Usage: make_page <input> <factor> <output.png>
#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: make_page <input> <factor> <output.png>\n", stderr);
    return 2;
  }
  const int factor = std::atoi(argv[2]);
  FIBITMAP* input = FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0);
  if (input == nullptr || factor < 1) return 1;
  FIBITMAP* scaled =
      FreeImage_Rescale(input, static_cast<int>(FreeImage_GetWidth(input)) * factor,
                        static_cast<int>(FreeImage_GetHeight(input)) * factor, FILTER_BICUBIC);
  bool saved = false;
  if (scaled != nullptr) {
    FreeImage_SetDotsPerMeterX(scaled,
                               FreeImage_GetDotsPerMeterX(input) * static_cast<unsigned>(factor));
    FreeImage_SetDotsPerMeterY(scaled,
                               FreeImage_GetDotsPerMeterY(input) * static_cast<unsigned>(factor));
    saved = FreeImage_Save(FIF_PNG, scaled, argv[3], 0);
    FreeImage_Unload(scaled);
  }
  FreeImage_Unload(input);
  return saved ? 0 : 1;
}
