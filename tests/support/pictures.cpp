/*
 * Converts test pictures to and from the forms that the imaging libraries use, and gives small
 * helpers for looking at files. MakeGrayBitmap and ReadBits work on FreeImage bitmaps in memory,
 * while WriteGrayPages writes a TIFF file through libtiff.
 */
#include "support/pictures.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <fstream>
#include <sstream>

Picture MakeGrayBitmap(const GrayPicture& gray, unsigned dotsPerMetre) {
  Picture bitmap(FreeImage_Allocate(gray.width, gray.height, 8));
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  for (int y = 0; y < gray.height; ++y) {
    // FreeImage counts scan lines from the bottom. ReadBits walks them in the same order, so pixel
    // indexes agree without a flip.
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), y);
    for (int x = 0; x < gray.width; ++x) row[x] = gray.At(x, y);
  }
  FreeImage_SetDotsPerMeterX(bitmap.get(), dotsPerMetre);
  FreeImage_SetDotsPerMeterY(bitmap.get(), dotsPerMetre);
  return bitmap;
}

std::vector<std::uint8_t> ReadBits(FIBITMAP* bitmap) {
  std::vector<std::uint8_t> white;
  const int width = static_cast<int>(FreeImage_GetWidth(bitmap));
  const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
  for (int y = 0; y < height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(bitmap, y);
    // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1. The raw bit is returned
    // and the palette is not consulted.
    for (int x = 0; x < width; ++x) white.push_back((row[x / 8] >> (7 - x % 8)) & 1);
  }
  return white;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

bool WriteGrayPages(const std::string& path, const std::vector<GrayPicture>& pages,
                    const std::vector<bool>& minIsWhite) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  bool written = true;
  for (std::size_t index = 0; index < pages.size(); ++index) {
    const GrayPicture& page = pages[index];
    // Pages beyond the end of minIsWhite are written with black as 0.
    const bool white = index < minIsWhite.size() && minIsWhite[index];
    const auto width = static_cast<std::uint32_t>(page.width);
    const auto height = static_cast<std::uint32_t>(page.height);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 white ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::uint8_t> row(width);
    for (int y = 0; written && y < page.height; ++y) {
      for (int x = 0; x < page.width; ++x) {
        // Inverting the samples along with the photometric tag keeps the picture the same: gray 30
        // is stored as 225.
        row[static_cast<std::size_t>(x)] = white ? 255 - page.At(x, y) : page.At(x, y);
      }
      written = TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
    // Closes the current page so that the next one gets its own directory. After a failure, no
    // more rows or directories are written by these calls.
    written = written && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  return written;
}
