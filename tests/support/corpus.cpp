/*
 * Builds a set of named picture files in memory for tests, drawing one synthetic pattern and
 * encoding it many ways. The pattern becomes FreeImage bitmaps of several depths and types, which
 * pass through the format and variant loops in MakeCorpus to Encode. Other entries are assembled
 * by libtiff through a temporary file, or byte by byte. Results reach the corpus mostly through
 * Add, which drops empty strings, so a failed encoding loses its entry without stopping the run,
 * and which derives the cut and damaged copies. Nothing is random, so the bytes repeat from call
 * to call. libtiff's process-wide message handlers are replaced while the corpus is built.
 */
#include "support/corpus.h"

#include <FreeImage.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// 48 divides by 8 and by 16, so a 1-bit row fills exactly 6 bytes and a libtiff page splits into 3
// by 3 whole tiles of 16 pixels.
constexpr int kWidth = 48;
constexpr int kHeight = 48;  // square: icons are

// Lets unique_ptr release bitmaps through FreeImage. The deleter runs only for a non-null pointer,
// so an empty Owned can stand for a conversion that failed.
struct Unloader {
  void operator()(FIBITMAP* picture) const { FreeImage_Unload(picture); }
};
using Owned = std::unique_ptr<FIBITMAP, Unloader>;

// Strokes get 20 to 59 and paper 150 to 249, so the result fits a byte and the two never overlap.
// At (5, 1) the stroke tests give 7 and 5, so it is paper: 150 + 7 = 157. The result depends on
// the coordinates alone, which keeps the corpus reproducible.
std::uint8_t Shade(int x, int y) {
  // Strokes on paper, with a gradient: every gray level the pages have.
  const bool stroke = (x + 2 * y) % 11 < 3 || (x * y) % 17 == 0;
  return static_cast<std::uint8_t>(stroke ? 20 + (x * 3) % 40 : 150 + (x + y * 2) % 100);
}

// Draws the pattern as a palette picture; bitsPerPixel must be 1, 4 or 8, since the code writes
// through the palette and packs pixels for just those depths.
Owned GrayPicture(int bitsPerPixel) {
  Owned picture(FreeImage_Allocate(kWidth, kHeight, bitsPerPixel));
  const int levels = 1 << bitsPerPixel;
  RGBQUAD* palette = FreeImage_GetPalette(picture.get());
  for (int i = 0; i < levels; ++i) {
    // Spreads the palette evenly from black to white: at 4 bits the step is 255 / 15 = 17, and at
    // 1 bit the two entries are 0 and 255.
    const auto level = static_cast<BYTE>(i * 255 / (levels - 1));
    palette[i] = RGBQUAD{level, level, level, 0};
  }
  for (int y = 0; y < kHeight; ++y) {
    // FreeImage counts scan lines from the bottom, so y = 0 of the pattern is the lowest row of
    // the picture.
    BYTE* row = FreeImage_GetScanLine(picture.get(), y);
    for (int x = 0; x < kWidth; ++x) {
      // Scales 0..255 down to an index below levels. At 8 bits the shade is the index itself; at 4
      // bits 157 becomes 157 * 16 / 256 = 9; at 1 bit strokes (at most 59) give 0 and paper (at
      // least 150) gives 1.
      const unsigned value = Shade(x, y) * static_cast<unsigned>(levels) / 256;
      if (bitsPerPixel == 8) {
        row[x] = static_cast<BYTE>(value);
      } else if (bitsPerPixel == 4) {
        // Two pixels share a byte, the even x in the high half. The OR relies on the zeroed pixels
        // of a new bitmap; the same holds for the 1-bit case below.
        row[x / 2] = static_cast<BYTE>(row[x / 2] | (value << (x % 2 == 0 ? 4 : 0)));
      } else if (value != 0) {
        // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
        row[x / 8] = static_cast<BYTE>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
  }
  // 11811 dots per metre is 300 dots per inch (11811 * 0.0254 = 299.9994), the resolution
  // WritePage also sets.
  FreeImage_SetDotsPerMeterX(picture.get(), 11811);
  FreeImage_SetDotsPerMeterY(picture.get(), 11811);
  return picture;
}

// An 8-bit picture whose palette is not gray: its indices are binarized.
Owned PalettePicture() {
  Owned picture = GrayPicture(8);
  RGBQUAD* palette = FreeImage_GetPalette(picture.get());
  for (int i = 0; i < 256; ++i) {
    // Only the colours change; the pixel indices stay those of the gray picture. Entry 10 becomes
    // 10, 245, 70, so an index no longer equals its brightness.
    palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(255 - i),
                         static_cast<BYTE>((i * 7) % 256), 0};
  }
  return picture;
}

// The gray picture in every other kind the library holds.
Owned Converted(FIBITMAP* gray, const std::string& kind) {
  if (kind == "rgb24") return Owned(FreeImage_ConvertTo24Bits(gray));
  if (kind == "rgba32") return Owned(FreeImage_ConvertTo32Bits(gray));
  if (kind == "rgb16") return Owned(FreeImage_ConvertTo16Bits565(gray));
  if (kind == "uint16") return Owned(FreeImage_ConvertToType(gray, FIT_UINT16, TRUE));
  if (kind == "float") return Owned(FreeImage_ConvertToType(gray, FIT_FLOAT, TRUE));
  if (kind == "rgb48") return Owned(FreeImage_ConvertToType(gray, FIT_RGB16, TRUE));
  if (kind == "rgba64") return Owned(FreeImage_ConvertToType(gray, FIT_RGBA16, TRUE));
  if (kind == "rgbf") return Owned(FreeImage_ConvertToType(gray, FIT_RGBF, TRUE));
  if (kind == "rgbaf") return Owned(FreeImage_ConvertToType(gray, FIT_RGBAF, TRUE));
  // An unknown kind gives an empty Owned, just as a conversion FreeImage cannot make does;
  // MakeCorpus leaves both out.
  return Owned();
}

// Saves the picture to a memory stream and returns its bytes, or an empty string when the writer
// refuses the picture or the flags.
std::string Encode(FIBITMAP* picture, FREE_IMAGE_FORMAT format, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
  std::string bytes;
  if (FreeImage_SaveToMemory(format, picture, memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    // AcquireMemory lends a pointer into the stream's own buffer, so the bytes must be copied
    // before CloseMemory frees it.
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }
  FreeImage_CloseMemory(memory);
  return bytes;
}

bool Accepts(FREE_IMAGE_FORMAT format, FIBITMAP* picture) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(picture);
  if (!FreeImage_FIFSupportsExportType(format, type)) return false;
  // Bit depth is asked about only for standard bitmaps; for the other types, such as FIT_FLOAT,
  // the type itself fixes the depth.
  return type != FIT_BITMAP ||
         FreeImage_FIFSupportsExportBPP(format, static_cast<int>(FreeImage_GetBPP(picture)));
}

// The writer's variants of each format worth reading back: (suffix, flags).
struct Variant {
  const char* suffix;
  int flags;
};
// The suffix goes into the file name and must be unique within a format, or two entries would
// share a name. Flags of 0 also matter to MakeCorpus: outside the 8-bit kinds, only such a variant
// gets damaged copies.
std::vector<Variant> VariantsOf(FREE_IMAGE_FORMAT format) {
  switch (format) {
    case FIF_JPEG:
      return {{"", 0},
              {"-progressive", JPEG_PROGRESSIVE},
              {"-bad-411", JPEG_QUALITYBAD | JPEG_SUBSAMPLING_411},
              {"-baseline", JPEG_BASELINE | JPEG_OPTIMIZE}};
    case FIF_PNG:
      return {{"", 0}, {"-interlaced", PNG_INTERLACED}, {"-stored", PNG_Z_NO_COMPRESSION}};
    case FIF_TIFF:
      return {{"", 0},
              {"-lzw", TIFF_LZW},
              {"-packbits", TIFF_PACKBITS},
              {"-none", TIFF_NONE},
              {"-deflate", TIFF_ADOBE_DEFLATE},
              {"-g4", TIFF_CCITTFAX4},
              {"-jpeg", TIFF_JPEG}};
    case FIF_BMP:
      return {{"", 0}, {"-rle", BMP_SAVE_RLE}};
    case FIF_TARGA:
      return {{"", 0}, {"-rle", TARGA_SAVE_RLE}};
    case FIF_PBM:
    case FIF_PGM:
    case FIF_PPM:
      // FreeImage lists the raw forms of these as separate formats with the same extensions. Those
      // reach the default case and take the plain name, so the suffix here keeps the two apart, as
      // in bw1-ascii.pbm and bw1.pbm.
      return {{"-ascii", PNM_SAVE_ASCII}};
    case FIF_EXR:
      return {{"", 0}, {"-zip-float", EXR_ZIP | EXR_FLOAT}};
    case FIF_WEBP:
      return {{"", 0}, {"-lossless", WEBP_LOSSLESS}};
    case FIF_PSD:
      return {{"", 0}, {"-rle", PSD_RLE}};
    default:
      return {{"", 0}};
  }
}

// Attaches one tag to the picture. Length is in bytes and count in values of the given type; for
// ASCII they are equal and include the closing zero.
void SetMetadata(FIBITMAP* picture, FREE_IMAGE_MDMODEL model, const char* key, WORD id,
                 FREE_IMAGE_MDTYPE type, const void* value, DWORD count, DWORD length) {
  FITAG* tag = FreeImage_CreateTag();
  FreeImage_SetTagKey(tag, key);
  FreeImage_SetTagID(tag, id);
  FreeImage_SetTagType(tag, type);
  FreeImage_SetTagCount(tag, count);
  FreeImage_SetTagLength(tag, length);
  // The value must come after type, count and length: FreeImage uses them to check and copy the
  // data.
  FreeImage_SetTagValue(tag, value);
  FreeImage_SetMetadata(model, picture, key, tag);
  // The picture holds its own copy of the tag by now, so this one is still ours to delete.
  FreeImage_DeleteTag(tag);
}

// EXIF with its dates, XMP, IPTC and an ICC profile, as scanners and cameras write them.
void AddMetadata(FIBITMAP* picture) {
  // 19 characters and the closing zero make 20 bytes, the length EXIF fixes for a date.
  const char date[] = "2024:03:01 09:30:00";
  SetMetadata(picture, FIMD_EXIF_MAIN, "DateTime", 0x0132, FIDT_ASCII, date, sizeof date,
              sizeof date);
  SetMetadata(picture, FIMD_EXIF_EXIF, "DateTimeOriginal", 0x9003, FIDT_ASCII, date, sizeof date,
              sizeof date);
  const char software[] = "scanner 1.0";
  SetMetadata(picture, FIMD_EXIF_MAIN, "Software", 0x0131, FIDT_ASCII, software, sizeof software,
              sizeof software);
  const char xmp[] =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";
  SetMetadata(picture, FIMD_XMP, "XMLPacket", 0, FIDT_ASCII, xmp, sizeof xmp, sizeof xmp);
  const char caption[] = "page one";
  SetMetadata(picture, FIMD_IPTC, "Caption-Abstract", 0x0278, FIDT_ASCII, caption, sizeof caption,
              sizeof caption);
  // A minimal ICC profile: the 128-byte header and a 4-byte tag count left at zero.
  unsigned char profile[132] = {};
  // The profile's size is a big-endian 32-bit number in its first four bytes; 132 fits in the last
  // of them.
  profile[3] = sizeof profile;
  std::memcpy(profile + 12, "mntrGRAYXYZ ", 12);
  std::memcpy(profile + 36, "acsp", 4);
  FreeImage_CreateICCProfile(picture, profile, sizeof profile);
}

// ---- Pictures written with libtiff, for what the library's writer does not make ----

std::string TemporaryFile() {
  char name[] = "/tmp/lumivane-corpus-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

// Returns the whole file, or an empty string if it cannot be opened, which Add then drops.
std::string Slurp(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

// A page as libtiff writes it, in strips or tiles.
struct TiffPage {
  int bitsPerSample = 8;
  int samples = 1;
  int format = SAMPLEFORMAT_UINT;
  bool tiled = false;
  bool dated = false;
  bool withReduced = false;  // a reduced copy of the page in a SubIFD
  bool reduced = false;      // the page is itself a reduced image
  int compression = COMPRESSION_NONE;
  int width = kWidth;
  int height = kHeight;
};

// Writes one page as the file's next directory. The tags go first because libtiff lays out strips
// or tiles from them once pixel data arrives. Bits per sample times samples must be a multiple of
// 8, as pixels are built from whole bytes.
void WritePage(TIFF* tiff, const TiffPage& page) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, page.format);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               page.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (page.reduced) TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  if (page.dated) TIFFSetField(tiff, TIFFTAG_DATETIME, "2024:03:01 09:30:00");
  if (page.withReduced) {
    // The zero is a placeholder. Having been promised one SubIFD, libtiff stores the next
    // directory written as that child and fills in its offset, so the reduced page must follow at
    // once.
    const toff_t offsets[1] = {0};
    TIFFSetField(tiff, TIFFTAG_SUBIFD, 1, offsets);
  }
  const std::size_t pixelBytes =
      static_cast<std::size_t>(page.bitsPerSample) * static_cast<std::size_t>(page.samples) / 8;
  // The last byte of a pixel carries the pattern and the earlier ones a ramp along x. An 8-bit RGB
  // pixel at (5, 1) is 5, 42, 157; in a 16-bit gray one on a little-endian machine the pattern is
  // the high byte.
  auto value = [&](int x, int y, std::size_t byte) {
    return static_cast<unsigned char>(byte == pixelBytes - 1 || pixelBytes == 1
                                          ? Shade(x, y)
                                          : (byte * 37 + static_cast<std::size_t>(x)) % 256);
  };
  if (page.tiled) {
    constexpr int kTile = 16;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
    // A tile is written at full size even where it reaches past the page, and the surplus is
    // computed by the same formula. With 48 by 48 pages there is none: 9 tiles cover them exactly.
    std::string tile(static_cast<std::size_t>(kTile * kTile) * pixelBytes, '\0');
    for (int top = 0; top < page.height; top += kTile) {
      for (int left = 0; left < page.width; left += kTile) {
        for (int y = 0; y < kTile; ++y) {
          for (int x = 0; x < kTile; ++x) {
            for (std::size_t b = 0; b < pixelBytes; ++b) {
              tile[(static_cast<std::size_t>(y * kTile + x)) * pixelBytes + b] =
                  static_cast<char>(value(left + x, top + y, b));
            }
          }
        }
        TIFFWriteTile(tiff, tile.data(), static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0,
                      0);
      }
    }
  } else {
    // A 48-row page gets 6 strips; the 6-row reduced copy fits in one.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
    std::string row(static_cast<std::size_t>(page.width) * pixelBytes, '\0');
    for (int y = 0; y < page.height; ++y) {
      for (int x = 0; x < page.width; ++x) {
        for (std::size_t b = 0; b < pixelBytes; ++b) {
          row[static_cast<std::size_t>(x) * pixelBytes + b] = static_cast<char>(value(x, y, b));
        }
      }
      TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
  }
  // Finishes this page and starts an empty directory, so tags set afterwards belong to the next
  // page.
  TIFFWriteDirectory(tiff);
}

// Writes the pages to a temporary file in order and returns its bytes, or an empty string if
// libtiff cannot open it. The file is removed in either case.
std::string WriteTiff(const std::vector<TiffPage>& pages) {
  const std::string path = TemporaryFile();
  std::string bytes;
  if (TIFF* tiff = TIFFOpen(path.c_str(), "w")) {
    for (const TiffPage& page : pages) {
      WritePage(tiff, page);
      if (page.withReduced) {
        TiffPage small = page;
        // Cleared so that the small page does not promise a SubIFD of its own, which would take
        // the page after it out of the main chain.
        small.withReduced = false;
        small.reduced = true;
        small.width = 8;
        small.height = 6;
        WritePage(tiff, small);
      }
    }
    // Closing flushes what libtiff still holds, so the file is read back only after this.
    TIFFClose(tiff);
    bytes = Slurp(path);
  }
  unlink(path.c_str());
  return bytes;
}

std::uint32_t Read32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// A little-endian TIFF of one page whose next-directory offset points past its end.
std::string WithNextDirectoryPastTheEnd(std::string bytes) {
  // An empty result of WriteTiff also ends here and passes on as empty. The II mark matters
  // because the numbers below are read and written in the machine's own order.
  if (bytes.size() < 8 || bytes.compare(0, 2, "II") != 0) return std::string();
  const std::uint32_t directory = Read32(bytes, 4);
  std::uint16_t entries = 0;
  std::memcpy(&entries, bytes.data() + directory, 2);
  const std::uint32_t beyond = static_cast<std::uint32_t>(bytes.size()) + 4096;
  // A directory is a 2-byte count, 12 bytes per entry and then the next offset. With 10 entries
  // that offset lies 2 + 120 = 122 bytes after the directory's start.
  std::memcpy(&bytes[directory + 2 + 12u * entries], &beyond, 4);
  return bytes;
}

// ---- Thumbnails ----

// A JPEG with an EXIF block whose IFD1 holds a thumbnail, as cameras and phones write it.
std::string JpegWithExifThumbnail(FIBITMAP* gray) {
  const std::string main = Encode(gray, FIF_JPEG, 0);
  Owned small(FreeImage_Rescale(gray, 8, 6, FILTER_BOX));
  // JPEG_BASELINE leaves out metadata and extra markers, so the thumbnail is a bare JPEG stream.
  const std::string thumbnail = Encode(small.get(), FIF_JPEG, JPEG_BASELINE);
  if (main.size() < 2 || thumbnail.empty()) return std::string();
  // The length is given because the header contains zero bytes, at which a plain C string would
  // end. Its last four bytes point to IFD0 at 8.
  std::string tiff("II*\0\x08\0\0\0", 8);
  auto put16 = [&](std::uint16_t v) { tiff.append(reinterpret_cast<const char*>(&v), 2); };
  auto put32 = [&](std::uint32_t v) { tiff.append(reinterpret_cast<const char*>(&v), 4); };
  // One 12-byte directory entry. A 16-bit value written as 32 bits has its low half first on a
  // little-endian machine, which is where a reader looks for a short.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                   std::uint32_t value) {
    put16(tag);
    put16(type);
    put32(count);
    put32(value);
  };
  // IFD0 at 8: one entry (Orientation), then IFD1 at 8 + 2 + 12 + 4 = 26.
  put16(1);
  entry(0x0112, 3, 1, 1);
  put32(26);
  // IFD1 at 26: compression, the thumbnail's offset and length; the thumbnail at 26 + 2 +
  // 3 * 12 + 4 = 68.
  put16(3);
  entry(0x0103, 3, 1, 6);
  // Offsets count from the TIFF header, not from the start of the JPEG file, so 68 stays right
  // wherever the segment lies.
  entry(0x0201, 4, 1, 68);
  entry(0x0202, 4, 1, static_cast<std::uint32_t>(thumbnail.size()));
  put32(0);
  tiff += thumbnail;
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker. A 600-byte thumbnail gives a
  // payload of 6 + 68 + 600 = 674 and a length of 676, stored high byte first as 02 A4. The sum
  // must stay within 65535.
  const std::size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += payload;
  return main.substr(0, 2) + segment + main.substr(2);
}

// The picture saved with a thumbnail of its own, where the format's writer keeps one.
std::string WithThumbnail(FIBITMAP* picture, FREE_IMAGE_FORMAT format) {
  // The thumbnail goes on a clone because the caller goes on using its picture for other entries.
  // FreeImage keeps its own copy of small, so both are released here.
  Owned copy(FreeImage_Clone(picture));
  Owned small(FreeImage_Rescale(picture, 8, 6, FILTER_BOX));
  FreeImage_SetThumbnail(copy.get(), small.get());
  return Encode(copy.get(), format, 0);
}

// ---- Damage ----

// The name with a mark before its extension, which some formats are known by.
std::string Marked(const std::string& name, const std::string& mark) {
  const std::size_t dot = name.rfind('.');
  return name.substr(0, dot) + "-" + mark + name.substr(dot);
}

// How much of a picture's damage goes into the corpus.
enum class Damage {
  kNone,
  kSome,  // cut in half, and damaged once
  kAll,   // cut at four places, and damaged at two
};

// The picture, and copies of it cut short (in its headers, its pixels, at its very end) and
// with damaged bytes past its headers, in the pixels or the strips and tiles.
void Add(std::vector<CorpusInput>* corpus, Damage damage, const std::string& name,
         const std::string& bytes) {
  if (bytes.empty()) return;
  corpus->push_back({name, bytes});
  const std::size_t size = bytes.size();
  // Below 64 bytes only the whole file goes in. From there on the four cuts are distinct and none
  // is empty: 64 bytes give 12, 32, 51 and 61.
  if (damage == Damage::kNone || size < 64) return;
  const std::vector<std::size_t> cuts =
      damage == Damage::kAll ? std::vector<std::size_t>{size / 5, size / 2, size * 4 / 5, size - 3}
                             : std::vector<std::size_t>{size / 2};
  for (const std::size_t cut : cuts) {
    corpus->push_back({Marked(name, "cut" + std::to_string(cut)), bytes.substr(0, cut)});
  }
  // For 1000 bytes these are 600 and 850, while the cuts above are 200, 500, 800 and 997.
  const std::vector<std::size_t> places =
      damage == Damage::kAll ? std::vector<std::size_t>{size * 3 / 5, size * 17 / 20}
                             : std::vector<std::size_t>{size * 3 / 5};
  for (const std::size_t at : places) {
    std::string damaged = bytes;
    for (std::size_t i = at; i < at + 12 && i < size; ++i) {
      // The mask depends on the position, so the damage is the same on each run: byte 600 is XORed
      // with 0xB2, byte 601 with 0xB3. At most one of the twelve masks can be zero and leave its
      // byte as it was.
      damaged[i] = static_cast<char>(damaged[i] ^ static_cast<char>(0x5A + i));
    }
    corpus->push_back({Marked(name, "damaged" + std::to_string(at)), damaged});
  }
}

std::string Extension(FREE_IMAGE_FORMAT format) {
  std::string list = FreeImage_GetFIFExtensionList(format);
  // Takes the first of a comma-separated list, tif from tif,tiff; a list of one has no comma and
  // is returned whole.
  return list.substr(0, list.find(','));
}

// With damaged false, Add receives kNone throughout and stores whole files only. The two entries
// broken by hand near the end go in for either value.
std::vector<CorpusInput> MakeCorpus(bool damaged) {
  // libtiff's notes on the tags it writes are not the test's output.
  const TIFFErrorHandler warnings = TIFFSetWarningHandler(nullptr);
  const TIFFErrorHandler errors = TIFFSetErrorHandler(nullptr);
  std::vector<CorpusInput> corpus;
  const Damage all = damaged ? Damage::kAll : Damage::kNone;
  const Owned gray = GrayPicture(8);
  const Owned palette = PalettePicture();
  const Owned four = GrayPicture(4);
  const Owned one = GrayPicture(1);
  struct Kind {
    std::string name;
    Owned picture;
  };
  std::vector<Kind> kinds;
  // The kinds own clones, so the originals stay available; gray is used again for the conversions,
  // metadata and thumbnails.
  kinds.push_back({"gray8", Owned(FreeImage_Clone(gray.get()))});
  kinds.push_back({"palette8", Owned(FreeImage_Clone(palette.get()))});
  kinds.push_back({"gray4", Owned(FreeImage_Clone(four.get()))});
  kinds.push_back({"bw1", Owned(FreeImage_Clone(one.get()))});
  for (const char* kind :
       {"rgb24", "rgba32", "rgb16", "uint16", "float", "rgb48", "rgba64", "rgbf", "rgbaf"}) {
    if (Owned converted = Converted(gray.get(), kind))
      kinds.push_back({kind, std::move(converted)});
  }
  // Every format the library writes, in every kind it takes and each variant of its writer.
  for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(f);
    // A format must go both ways: written here, then read by the decoders under test.
    if (!FreeImage_FIFSupportsWriting(format) || !FreeImage_FIFSupportsReading(format)) continue;
    // The JPEG XR writer here fails every picture, and copies overlapping memory doing so.
    if (format == FIF_JXR) continue;
    const std::string extension = Extension(format);
    for (const Kind& kind : kinds) {
      if (!Accepts(format, kind.picture.get())) continue;
      for (const Variant& variant : VariantsOf(format)) {
        const std::string name = kind.name + variant.suffix + "." + extension;
        // The pixels of the 8-bit kinds decide the result: those are damaged in every way;
        // of the rest, which the tool refuses once decoded, the decoders still must not differ.
        const bool eight = kind.name == "gray8" || kind.name == "palette8";
        // With damage on, gray8-interlaced.png gets every cut, rgb24.png one cut and one damaged
        // copy, and rgb24-interlaced.png none.
        const Damage damage = !damaged             ? Damage::kNone
                              : eight              ? Damage::kAll
                              : variant.flags == 0 ? Damage::kSome
                                                   : Damage::kNone;
        Add(&corpus, damage, name, Encode(kind.picture.get(), format, variant.flags));
      }
    }
  }
  // Metadata with dates, where the writers keep it.
  {
    // A clone again, so that the tags do not turn up in the thumbnail files made from gray below.
    Owned dated(FreeImage_Clone(gray.get()));
    AddMetadata(dated.get());
    // (The library's WebP writer frees what it did not allocate when given metadata.)
    for (const FREE_IMAGE_FORMAT format : {FIF_JPEG, FIF_TIFF, FIF_PNG}) {
      if (!FreeImage_FIFSupportsWriting(format)) continue;
      Add(&corpus, all, "metadata." + Extension(format), Encode(dated.get(), format, 0));
    }
  }
  // Thumbnails.
  Add(&corpus, all, "exif-thumbnail.jpg", JpegWithExifThumbnail(gray.get()));
  for (const FREE_IMAGE_FORMAT format : {FIF_JPEG, FIF_PSD, FIF_TIFF, FIF_EXR}) {
    Add(&corpus, all, "thumbnail." + Extension(format), WithThumbnail(gray.get(), format));
  }
  // What libtiff writes and the library's writer does not: dates, tiles, reduced images,
  // deep samples, pages.
  TiffPage plain;
  TiffPage dated;
  dated.dated = true;
  TiffPage tiled;
  tiled.tiled = true;
  TiffPage tiledLzw = tiled;
  tiledLzw.compression = COMPRESSION_LZW;
  TiffPage lzw;
  lzw.compression = COMPRESSION_LZW;
  TiffPage withReduced;
  withReduced.withReduced = true;
  TiffPage deep;
  // Three 64-bit samples make 24 bytes a pixel.
  deep.bitsPerSample = 64;
  deep.samples = 3;
  deep.format = SAMPLEFORMAT_IEEEFP;
  TiffPage deepDated = deep;
  deepDated.dated = true;
  TiffPage rgb;
  rgb.samples = 3;
  TiffPage sixteen;
  sixteen.bitsPerSample = 16;
  const struct {
    const char* name;
    std::vector<TiffPage> pages;
  } tiffs[] = {
      {"libtiff-gray.tif", {plain}},
      {"libtiff-dated.tif", {dated}},
      {"libtiff-tiled.tif", {tiled}},
      {"libtiff-tiled-lzw.tif", {tiledLzw}},
      {"libtiff-subifd.tif", {withReduced}},
      {"libtiff-rgb64.tif", {deep}},
      {"libtiff-rgb64-dated.tif", {deepDated}},
      {"libtiff-gray16.tif", {sixteen}},
      {"libtiff-pages.tif", {plain, dated, lzw}},
      {"libtiff-pages-tiled.tif", {tiled, tiledLzw}},
      {"libtiff-pages-rgb.tif", {plain, rgb}},
      {"libtiff-pages-subifd.tif", {withReduced, plain}},
  };
  // One file per row of the table, its pages in the order listed.
  for (const auto& tiff : tiffs) {
    Add(&corpus, all, tiff.name, WriteTiff(tiff.pages));
  }
  Add(&corpus, Damage::kNone, "libtiff-next-past-end.tif",
      WithNextDirectoryPastTheEnd(WriteTiff({plain})));
  // An XBM whole and cut inside its last number: the library has no writer for it.
  std::string xbm = "#define page_width 16\n#define page_height 4\nstatic char page_bits[] = {\n";
  // 16 by 4 pixels at one bit each are 8 bytes, two to a row.
  for (int i = 0; i < 8; ++i) xbm += "0x" + std::string(i % 2 == 0 ? "f0" : "3c") + ", ";
  xbm += "};\n";
  corpus.push_back({"bw1.xbm", xbm});
  // Keeps 0x and one digit of the last number, so the text ends in 0x3 where the whole file has
  // 0x3c.
  corpus.push_back({"bw1-in-number.xbm", xbm.substr(0, xbm.rfind("0x") + 3)});
  // The handlers belong to the whole process, so the caller's are put back before returning.
  TIFFSetWarningHandler(warnings);
  TIFFSetErrorHandler(errors);
  return corpus;
}

}  // namespace

std::vector<CorpusInput> MakeParityCorpus() { return MakeCorpus(true); }

// File names here equal those of the same entries in MakeParityCorpus, so results can be matched
// by name.
std::vector<CorpusInput> MakeWholePictures() { return MakeCorpus(false); }
