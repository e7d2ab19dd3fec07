#include "output/g4_strip.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "binarization/bands.h"

namespace {

// A TIFF file in memory, for libtiff to write one piece into.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
};

MemoryFile& FileOf(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile& file = FileOf(handle);
  if (size < 0 || file.position >= file.bytes.size()) return 0;
  const std::size_t count =
      std::min<std::size_t>(static_cast<std::size_t>(size), file.bytes.size() - file.position);
  std::memcpy(buffer, file.bytes.data() + file.position, count);
  file.position += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t MemoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile& file = FileOf(handle);
  if (size < 0) return -1;
  const auto count = static_cast<std::uint64_t>(size);
  if (count > SIZE_MAX - file.position) return -1;
  try {
    if (file.position + count > file.bytes.size()) {
      file.bytes.resize(static_cast<std::size_t>(file.position + count));
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(file.bytes.data() + file.position, buffer, static_cast<std::size_t>(count));
  file.position += count;
  return size;
}

toff_t MemorySeek(thandle_t handle, toff_t offset, int origin) {
  MemoryFile& file = FileOf(handle);
  std::uint64_t base = 0;
  if (origin == SEEK_CUR) base = file.position;
  if (origin == SEEK_END) base = file.bytes.size();
  // libtiff passes a negative offset from SEEK_CUR or SEEK_END as its unsigned value.
  file.position = base + offset;
  return file.position;
}

int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t handle) { return FileOf(handle).bytes.size(); }
int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
void MemoryUnmap(thandle_t, void*, toff_t) {}

// A piece's reports are dropped where they arise, not sent to the process's handlers,
// which other threads use at the same time.
int DropReport(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCleaner {
  void operator()(TIFF* tiff) const { TIFFCleanup(tiff); }
};
struct OptionsFreer {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

constexpr tmsize_t kCodeBufferBytes = 1 << 16;

// The two EOLs that end a Group 4 strip.
constexpr std::uint8_t kEndOfBlock[] = {0x00, 0x10, 0x01};
constexpr std::uint64_t kEndOfBlockBits = 24;

bool BitAt(const std::uint8_t* bytes, std::uint64_t bit) {
  return ((bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
}

// The bits of a strip before its EOLs: up to 24 bits before its last set bit, which must be
// those of the EOLs. False for a strip that does not end so.
bool CodedBits(const std::uint8_t* strip, std::size_t size, std::uint64_t* bits) {
  std::size_t last = size;
  while (last > 0 && strip[last - 1] == 0) --last;
  if (last == 0) return false;
  unsigned trailing = 0;
  while (((strip[last - 1] >> trailing) & 1) == 0) ++trailing;
  const std::uint64_t end = std::uint64_t{last} * 8 - trailing;
  if (end < kEndOfBlockBits) return false;
  for (std::uint64_t bit = 0; bit < kEndOfBlockBits; ++bit) {
    if (BitAt(strip, end - kEndOfBlockBits + bit) != BitAt(kEndOfBlock, bit)) return false;
  }
  *bits = end - kEndOfBlockBits;
  return true;
}

// Rows first to end - 1 of picture encoded by libtiff as a strip of their own, the first
// coded against a white row; *strip and *size locate the strip inside file.
bool EncodeRows(const G4Picture& picture, std::uint32_t first, std::uint32_t end, MemoryFile* file,
                const std::uint8_t** strip, std::size_t* size) {
  const std::unique_ptr<TIFFOpenOptions, OptionsFreer> options(TIFFOpenOptionsAlloc());
  if (!options) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), DropReport, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), DropReport, nullptr);
  std::unique_ptr<TIFF, TiffCleaner> tiff(
      TIFFClientOpenExt("piece", "w", file, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                        MemorySize, MemoryMap, MemoryUnmap, options.get()));
  if (!tiff) return false;
  const std::uint32_t rows = end - first;
  const bool fields = TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, picture.width) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, rows) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 1) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rows) == 1 &&
                      TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
  // A small buffer of codes, flushed into the file as it fills: the codes are held once.
  if (!fields || TIFFWriteBufferSetup(tiff.get(), nullptr, kCodeBufferBytes) != 1) return false;
  for (std::uint32_t row = first; row < end; ++row) {
    // libtiff's encoder only reads the row it is given.
    auto* bits = const_cast<std::uint8_t*>(picture.row(picture.picture, row));
    if (TIFFWriteScanline(tiff.get(), bits, row - first, 0) < 0) return false;
  }
  if (TIFFFlushData(tiff.get()) != 1) return false;
  int failed = 0;
  const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff.get(), 0, &failed);
  const std::uint64_t count = TIFFGetStrileByteCountWithErr(tiff.get(), 0, &failed);
  // Cleaning up writes the directory into the file, which may move its bytes.
  tiff.reset();
  if (failed != 0 || offset > file->bytes.size() || count > file->bytes.size() - offset) {
    return false;
  }
  *strip = file->bytes.data() + offset;
  *size = static_cast<std::size_t>(count);
  return true;
}

// One piece: the codes of rows first to end - 1, each against the row above, as bits
// [from, to) of file's bytes.
struct Piece {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  MemoryFile file;
  const std::uint8_t* strip = nullptr;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool encoded = false;
};

void EncodePiece(const G4Picture& picture, Piece* piece) {
  try {
    std::size_t size = 0;
    if (piece->first == 0) {
      piece->encoded = EncodeRows(picture, 0, piece->end, &piece->file, &piece->strip, &size) &&
                       CodedBits(piece->strip, size, &piece->to);
      return;
    }
    // The row above, coded alone against white, says where the piece's own codes begin.
    MemoryFile above;
    const std::uint8_t* aboveStrip = nullptr;
    std::size_t aboveSize = 0;
    piece->encoded =
        EncodeRows(picture, piece->first - 1, piece->first, &above, &aboveStrip, &aboveSize) &&
        CodedBits(aboveStrip, aboveSize, &piece->from) &&
        EncodeRows(picture, piece->first - 1, piece->end, &piece->file, &piece->strip, &size) &&
        CodedBits(piece->strip, size, &piece->to) && piece->from <= piece->to;
  } catch (const std::bad_alloc&) {
    piece->encoded = false;
  }
}

// Bits appended one after the other, the first in the top bit of the first byte.
class BitStream {
 public:
  explicit BitStream(std::vector<std::uint8_t>* bytes) : bytes_(bytes) { bytes_->clear(); }

  // Appends bits [from, to) of source.
  void Append(const std::uint8_t* source, std::uint64_t from, std::uint64_t to) {
    while (from < to && bits_ % 8 != 0) AppendBit(BitAt(source, from++));
    const auto shift = static_cast<unsigned>(from % 8);
    for (std::uint64_t byte = from / 8; to - from >= 8; ++byte, from += 8) {
      const unsigned value =
          shift == 0 ? source[byte]
                     : (unsigned{source[byte]} << shift) | (source[byte + 1] >> (8 - shift));
      bytes_->push_back(static_cast<std::uint8_t>(value));
      bits_ += 8;
    }
    while (from < to) AppendBit(BitAt(source, from++));
  }

 private:
  void AppendBit(bool set) {
    if (bits_ % 8 == 0) bytes_->push_back(0);
    if (set) bytes_->back() = static_cast<std::uint8_t>(bytes_->back() | (0x80u >> (bits_ % 8)));
    ++bits_;
  }

  std::vector<std::uint8_t>* bytes_;
  std::uint64_t bits_ = 0;
};

}  // namespace

bool EncodeG4Strip(const G4Picture& picture, int pieces, std::vector<std::uint8_t>* strip) {
  if (picture.width == 0 || picture.height == 0 || picture.row == nullptr || pieces < 1) {
    return false;
  }
  const std::uint32_t count =
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(static_cast<std::uint32_t>(pieces),
                                                         picture.height / kG4RowsPerPiece));
  std::unique_ptr<Piece[]> parts(new (std::nothrow) Piece[count]);
  if (!parts) return false;
  for (std::uint32_t part = 0; part < count; ++part) {
    parts[part].first = static_cast<std::uint32_t>(std::uint64_t{picture.height} * part / count);
    parts[part].end =
        static_cast<std::uint32_t>(std::uint64_t{picture.height} * (part + 1) / count);
  }
  const std::function<void(std::int64_t)> encode = [&picture, &parts](std::int64_t part) {
    EncodePiece(picture, &parts[static_cast<std::size_t>(part)]);
  };
  // Pieces whose threads cannot be had are the calling thread's.
  PartThreads workers;
  const std::int64_t started = workers.Start(count, encode);
  encode(0);
  for (std::int64_t part = started; part < count; ++part) encode(part);
  workers.Join();

  std::uint64_t bits = kEndOfBlockBits;
  for (std::uint32_t part = 0; part < count; ++part) {
    if (!parts[part].encoded) return false;
    bits += parts[part].to - parts[part].from;
  }
  try {
    strip->reserve(static_cast<std::size_t>((bits + 7) / 8));
    BitStream joined(strip);
    for (std::uint32_t part = 0; part < count; ++part) {
      joined.Append(parts[part].strip, parts[part].from, parts[part].to);
      // Each piece's memory goes as soon as it is joined.
      std::vector<std::uint8_t>().swap(parts[part].file.bytes);
    }
    joined.Append(kEndOfBlock, 0, kEndOfBlockBits);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
