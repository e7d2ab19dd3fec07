#include "jail/received_picture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

// Gives the bitmap the record's palette and resolution.
void Describe(FIBITMAP* bitmap, const PictureRecord& record) {
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    const unsigned entries = std::min(record.paletteSize, FreeImage_GetColorsUsed(bitmap));
    std::memcpy(palette, record.palette, entries * sizeof(RGBQUAD));
  }
  FreeImage_SetDotsPerMeterX(bitmap, record.dotsPerMetreX);
  FreeImage_SetDotsPerMeterY(bitmap, record.dotsPerMetreY);
}

}  // namespace

// The picture over pixels, which lie at bits in a mapping, without a copy.
bool WrapPixels(const PictureRecord& record, MemoryMapping pixels, const unsigned char* bits,
                DecodedPicture* picture) {
  if (record.pitch > INT_MAX) {
    // The library wraps no scan lines that long: such a picture is copied into its own.
    BitmapPtr bitmap(FreeImage_AllocateT(
        static_cast<FREE_IMAGE_TYPE>(record.type), static_cast<int>(record.width),
        static_cast<int>(record.height), static_cast<int>(record.bitsPerPixel), record.redMask,
        record.greenMask, record.blueMask));
    if (bitmap) {
      const std::size_t line =
          std::min<std::size_t>(record.pitch, FreeImage_GetPitch(bitmap.get()));
      for (std::uint32_t y = 0; y < record.height; ++y) {
        std::memcpy(FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y)),
                    bits + static_cast<std::size_t>(y) * record.pitch, line);
      }
      Describe(bitmap.get(), record);
      *picture = DecodedPicture(MemoryMapping(), std::move(bitmap));
      picture->SetRecordsResolution(record.resolution == kResolutionRecorded);
    }
    return true;
  }
  BitmapPtr bitmap(FreeImage_ConvertFromRawBitsEx(
      FALSE, const_cast<unsigned char*>(bits), static_cast<FREE_IMAGE_TYPE>(record.type),
      static_cast<int>(record.width), static_cast<int>(record.height),
      static_cast<int>(record.pitch), record.bitsPerPixel, record.redMask, record.greenMask,
      record.blueMask, FALSE));
  if (!bitmap) return false;
  Describe(bitmap.get(), record);
  *picture = DecodedPicture(std::move(pixels), std::move(bitmap));
  picture->SetRecordsResolution(record.resolution == kResolutionRecorded);
  return true;
}

// Maps the picture's pixels, from offset in file, read-only, and points *bits at them; or
// gives none for want of memory. Only the pages of the pixels are mapped, whatever else the
// file holds. They are all there, written by the decoder, and are not faulted in here: the
// binarizer's bands fault in their own, in parallel, the kernel mapping several at a fault.
MemoryMapping MapPixels(int file, std::uint64_t offset, std::uint64_t bytes,
                        const unsigned char** bits) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset / page * page;
  const std::uint64_t length = offset - start + bytes;
  if (length > SIZE_MAX || start > static_cast<std::uint64_t>(INT64_MAX)) return MemoryMapping();
  void* data = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, file,
                    static_cast<off_t>(start));
  if (data == MAP_FAILED) return MemoryMapping();
  *bits = static_cast<const unsigned char*>(data) + (offset - start);
  return MemoryMapping(data, static_cast<std::size_t>(length));
}
