#include "output/g4_strip.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "binarization/bands.h"
#include "output/g4_rows.h"

namespace {

// The two EOLs that end a Group 4 strip.
constexpr std::uint8_t kEndOfBlock[] = {0x00, 0x10, 0x01};
constexpr std::uint64_t kEndOfBlockBits = 24;

bool BitAt(const std::uint8_t* bytes, std::uint64_t bit) {
  return ((bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
}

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

// One piece: the codes of rows first to end - 1, the first against the row above it (a
// white row above the top), each after against the row above, as bits [from, to) of strip,
// which points into file's bytes (libtiff's) or bytes (ours).
struct Piece {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  MemoryFile file;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* strip = nullptr;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool encoded = false;
};

// libtiff encodes the piece as a strip of its own, with the row above it in front (coded
// alone against white to learn where the piece's own codes begin).
void EncodePieceByLibtiff(const G4Picture& picture, Piece* piece) {
  std::size_t size = 0;
  if (piece->first == 0) {
    piece->encoded = EncodeRows(picture, 0, piece->end, &piece->file, &piece->strip, &size) &&
                     CodedBits(piece->strip, size, &piece->to);
    return;
  }
  MemoryFile above;
  const std::uint8_t* aboveStrip = nullptr;
  std::size_t aboveSize = 0;
  piece->encoded =
      EncodeRows(picture, piece->first - 1, piece->first, &above, &aboveStrip, &aboveSize) &&
      CodedBits(aboveStrip, aboveSize, &piece->from) &&
      EncodeRows(picture, piece->first - 1, piece->end, &piece->file, &piece->strip, &size) &&
      CodedBits(piece->strip, size, &piece->to) && piece->from <= piece->to;
}

void EncodePieceOurselves(const G4Picture& picture, Piece* piece) {
  piece->to = EncodeG4Rows(picture, piece->first, piece->end, &piece->bytes);
  piece->strip = piece->bytes.data();
  piece->encoded = true;
}

void EncodePiece(const G4Picture& picture, G4Encoder encoder, Piece* piece) {
  try {
    if (encoder == G4Encoder::kOurs) {
      EncodePieceOurselves(picture, piece);
    } else {
      EncodePieceByLibtiff(picture, piece);
    }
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

// Joins the codes of pieces in order, with the EOLs that end a strip, into *strip; false when
// a piece was not encoded or memory could not be had.
bool JoinPieces(Piece* parts, std::uint32_t count, std::vector<std::uint8_t>* strip) {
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
      std::vector<std::uint8_t>().swap(parts[part].bytes);
    }
    joined.Append(kEndOfBlock, 0, kEndOfBlockBits);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool EncodeG4Strip(const G4Picture& picture, int pieces, std::vector<std::uint8_t>* strip,
                   G4Encoder encoder) {
  if (picture.width == 0 || picture.height == 0 || picture.row == nullptr || pieces < 1) {
    return false;
  }
  // Each piece being encoded holds two lists of a row's changing elements and the row
  // itself: within the bands' memory whatever the count asked.
  const auto count = static_cast<std::uint32_t>(
      BandsWithinMemory(std::max<std::uint32_t>(1, picture.height / kG4RowsPerPiece), pieces,
                        9 * (std::int64_t{picture.width} + 3) + 4096));
  std::unique_ptr<Piece[]> parts(new (std::nothrow) Piece[count]);
  if (!parts) return false;
  for (std::uint32_t part = 0; part < count; ++part) {
    parts[part].first = static_cast<std::uint32_t>(std::uint64_t{picture.height} * part / count);
    parts[part].end =
        static_cast<std::uint32_t>(std::uint64_t{picture.height} * (part + 1) / count);
  }
  const std::function<void(std::int64_t)> encode = [&picture, &parts, encoder](std::int64_t part) {
    EncodePiece(picture, encoder, &parts[static_cast<std::size_t>(part)]);
  };
  // Pieces whose threads cannot be had are the calling thread's.
  PartThreads workers;
  const std::int64_t started = workers.Start(count, encode);
  encode(0);
  for (std::int64_t part = started; part < count; ++part) encode(part);
  workers.Join();

  return JoinPieces(parts.get(), count, strip);
}

struct G4StripOfBands::State {
  G4Picture picture;
  G4Encoder encoder = G4Encoder::kOurs;
  const std::uint8_t* dst = nullptr;
  std::size_t pitch = 0;
  int bands = 0;
  // Piece 2 i of the bands counted from the top, the band's rows but its first; piece
  // 2 i - 1 its first row (for i > 0), which needs the band above too.
  std::unique_ptr<Piece[]> pieces;
  std::unique_ptr<std::atomic<int>[]> arrived;  // at the first row of band i: bands done
  std::unique_ptr<std::atomic<bool>[]> told;

  void Encode(int piece) {
    Piece& part = pieces[static_cast<std::size_t>(piece)];
    if (part.first == part.end) {
      part.encoded = true;  // a band of one row: nothing but its first
      return;
    }
    EncodePiece(picture, encoder, &part);
  }
  // Band i (from the top) and the one above it both arrived at band i's first row.
  void Arrive(int band) {
    if (arrived[static_cast<std::size_t>(band)].fetch_add(1, std::memory_order_acq_rel) == 1) {
      Encode(2 * band - 1);
    }
  }
};

namespace {

const std::uint8_t* BottomUpRow(const void* state, std::uint32_t y) {
  const auto& told = *static_cast<const G4StripOfBands::State*>(state);
  return told.dst + std::size_t{told.picture.height - 1 - y} * told.pitch;
}

}  // namespace

G4StripOfBands::G4StripOfBands(G4Encoder encoder) : encoder_(encoder) {}

BandsDecided G4StripOfBands::Told() {
  BandsDecided told;
  told.begin = [](void* context, int width, int height, int bands, const std::uint8_t* dst,
                  std::size_t dstPitch) {
    return static_cast<G4StripOfBands*>(context)->Begin(width, height, bands, dst, dstPitch);
  };
  told.decided = [](void* context, int band, int firstRow, int endRow) {
    static_cast<G4StripOfBands*>(context)->Decided(band, firstRow, endRow);
  };
  told.context = this;
  return told;
}
G4StripOfBands::~G4StripOfBands() = default;

bool G4StripOfBands::Begin(int width, int height, int bands, const std::uint8_t* dst,
                           std::size_t dstPitch) {
  state_.reset();
  if (width <= 0 || height <= 0 || bands < 1 || bands > height) return true;
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return true;
  const auto count = static_cast<std::size_t>(bands);
  state->pieces.reset(new (std::nothrow) Piece[2 * count - 1]);
  state->arrived.reset(new (std::nothrow) std::atomic<int>[count]);
  state->told.reset(new (std::nothrow) std::atomic<bool>[count]);
  if (!state->pieces || !state->arrived || !state->told) return true;
  state->picture = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    BottomUpRow, state.get()};
  state->encoder = encoder_;
  state->dst = dst;
  state->pitch = dstPitch;
  state->bands = bands;
  for (std::size_t band = 0; band < count; ++band) {
    state->arrived[band] = 0;
    state->told[band] = false;
  }
  state_ = std::move(state);
  return true;
}

void G4StripOfBands::Decided(int band, int firstRow, int endRow) {
  if (!state_ || band < 0 || band >= state_->bands || firstRow < 0 || endRow <= firstRow ||
      static_cast<std::uint32_t>(endRow) > state_->picture.height) {
    return;
  }
  State& state = *state_;
  // Counted from the top: scan lines firstRow to endRow - 1 are top-down rows height -
  // endRow to height - firstRow - 1.
  const int fromTop = state.bands - 1 - band;
  const std::uint32_t top = state.picture.height - static_cast<std::uint32_t>(endRow);
  const std::uint32_t end = state.picture.height - static_cast<std::uint32_t>(firstRow);
  const auto rest = static_cast<std::size_t>(2 * fromTop);
  if (fromTop == 0) {
    state.pieces[rest].first = 0;
  } else {
    state.pieces[rest - 1].first = top;
    state.pieces[rest - 1].end = top + 1;
    state.pieces[rest].first = top + 1;
  }
  state.pieces[rest].end = end;
  state.told[static_cast<std::size_t>(fromTop)] = true;
  state.Encode(2 * fromTop);
  if (fromTop > 0) state.Arrive(fromTop);
  if (fromTop + 1 < state.bands) state.Arrive(fromTop + 1);
}

void G4StripOfBands::Drop() { state_.reset(); }

bool G4StripOfBands::Join(std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>* strip) {
  if (!state_ || state_->picture.width != width || state_->picture.height != height) return false;
  for (int band = 0; band < state_->bands; ++band) {
    if (!state_->told[static_cast<std::size_t>(band)]) return false;
  }
  const bool joined =
      JoinPieces(state_->pieces.get(), static_cast<std::uint32_t>(2 * state_->bands - 1), strip);
  state_.reset();
  return joined;
}
