#ifndef LUMIVANE_TESTS_SUPPORT_PICTURES_H
#define LUMIVANE_TESTS_SUPPORT_PICTURES_H

#include <FreeImage.h>

#include <string>
#include <vector>

#include "binarization/binarization.h"
#include "support/oracle.h"

// The tests own their pictures as the tool does.
using Picture = BitmapPtr;

// An 8-bit FreeImage picture holding the gray values, with a gray palette.
Picture MakeGrayBitmap(const GrayPicture& gray, unsigned dotsPerMetre = 11811);

// The decisions of a one-bit picture, one byte per pixel (1 where the bit is set), in
// the same scan-line order as GrayPicture.
std::vector<std::uint8_t> ReadBits(FIBITMAP* bitmap);

// Writes the pictures as the pages of one TIFF, 8-bit gray, uncompressed, through libtiff:
// min-is-black, or min-is-white for a page whose minIsWhite entry is true, stored inverted so
// that it shows the same gray levels. Returns false when it cannot be written.
bool WriteGrayPages(const std::string& path, const std::vector<GrayPicture>& pages,
                    const std::vector<bool>& minIsWhite = {});

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

#endif
