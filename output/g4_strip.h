#ifndef LUMIVANE_OUTPUT_G4_STRIP_H
#define LUMIVANE_OUTPUT_G4_STRIP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "binarization/bands_decided.h"

// A one-bit picture as the G4 (CCITT T.6) strip of a TIFF of one strip, top row first, as
// libtiff's encoder makes it, the encoding shared out over threads.
//
// Group 4 codes each row against the row above it only, the first against a white row,
// and runs the rows' codes together without alignment, ending the strip with two EOLs and
// zero bits to a whole byte. So the rows are cut into pieces, each encoded on a thread of
// its own, its first row against the row above it, and the pieces' codes are joined bit by
// bit: the strip is byte for byte the one libtiff writes encoding every row in turn. The
// pieces are encoded by an encoder of our own that makes the choices libtiff's makes (a 0
// bit coded as white), several times faster, whose failures are only those of memory (the
// tool's), or by libtiff (the row above coded in front, its code learnt by encoding it
// alone), which the tests keep as the oracle.
//
// row(picture, y) gives the packed bits of row y (0 the top), pixel x in bit 7 - x % 8 of
// byte x / 8, coded as they lie (the TIFF's photometric field says what they mean). Only
// the bits of the width's columns are read.
struct G4Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* (*row)(const void* picture, std::uint32_t row) = nullptr;
  const void* picture = nullptr;
};

// Who encodes the pieces.
enum class G4Encoder { kLibtiff, kOurs };

// The rows below which the picture is encoded in one piece: a thread costs more than
// encoding them.
constexpr std::uint32_t kG4RowsPerPiece = 64;

// Encodes picture into *strip (replacing what it held) in at most pieces pieces (at least
// 1), one thread each, the first on the calling thread; a piece whose thread cannot be
// started is encoded on the calling thread. Returns false when libtiff refused a step or
// memory could not be had, *strip then unspecified; libtiff's reports of a failed piece are
// dropped, so that a caller that wants them encodes again in one piece.
bool EncodeG4Strip(const G4Picture& picture, int pieces, std::vector<std::uint8_t>* strip,
                   G4Encoder encoder = G4Encoder::kOurs);

// A strip encoded as the picture's scan lines are decided (ThresholdSauvolaTelling), in
// pieces aligned to the bands, each encoded on the thread that decided its rows as soon as
// they are all there: of each band, its top row, coded against the last row of the band
// above it (encoded by whichever of the two finishes second), and the rest. Join gives
// what EncodeG4Strip gives. The scan lines are told bottom row first, as the library keeps
// them: top-down row y is scan line height - 1 - y.
class G4StripOfBands {
 public:
  explicit G4StripOfBands(G4Encoder encoder = G4Encoder::kOurs);
  ~G4StripOfBands();
  G4StripOfBands(const G4StripOfBands&) = delete;
  G4StripOfBands& operator=(const G4StripOfBands&) = delete;

  // What the kernel tells, Begin and Decided: valid while the object lives.
  BandsDecided Told();

  // As BandsDecided's, but never stops the kernel: where memory for the pieces cannot be
  // had, Join fails.
  bool Begin(int width, int height, int bands, const std::uint8_t* dst, std::size_t dstPitch);
  void Decided(int band, int firstRow, int endRow);

  // Joins the pieces into *strip (replacing what it held), the strip of the width by height
  // picture told; false, *strip then unspecified, when another picture was told, a band was
  // not, or libtiff refused a step or memory could not be had (reports dropped, as
  // EncodeG4Strip's).
  bool Join(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>* strip);

  // Forgets what was told and encoded: Join then fails.
  void Drop();

  struct State;

 private:
  G4Encoder encoder_;
  std::unique_ptr<State> state_;
};

#endif
