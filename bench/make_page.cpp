// Writes a copy of a page scaled by a whole factor (bicubic), e.g. the 300 dpi sample page
// as a 600 dpi one, or scaled to about N megapixels in its own proportions (Nmp), its
// resolution scaled alike. Usage: make_page <input> <factor | Nmp> <output.png>
#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: make_page <input> <factor> <output.png>\n", stderr);
    return 2;
  }
  FIBITMAP* input = FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0);
  if (input == nullptr) return 1;
  const double width = FreeImage_GetWidth(input);
  const double height = FreeImage_GetHeight(input);
  const char* unit = std::strstr(argv[2], "mp");
  const double factor =
      unit != nullptr ? std::sqrt(std::atof(argv[2]) * 1e6 / (width * height)) : std::atoi(argv[2]);
  if (!(factor > 0)) return 1;
  FIBITMAP* scaled =
      FreeImage_Rescale(input, static_cast<int>(std::lround(width * factor)),
                        static_cast<int>(std::lround(height * factor)), FILTER_BICUBIC);
  bool saved = false;
  if (scaled != nullptr) {
    FreeImage_SetDotsPerMeterX(
        scaled, static_cast<unsigned>(std::lround(FreeImage_GetDotsPerMeterX(input) * factor)));
    FreeImage_SetDotsPerMeterY(
        scaled, static_cast<unsigned>(std::lround(FreeImage_GetDotsPerMeterY(input) * factor)));
    saved = FreeImage_Save(FIF_PNG, scaled, argv[3], 0);
    FreeImage_Unload(scaled);
  }
  FreeImage_Unload(input);
  return saved ? 0 : 1;
}
