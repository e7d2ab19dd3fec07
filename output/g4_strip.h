#ifndef LUMIVANE_OUTPUT_G4_STRIP_H
#define LUMIVANE_OUTPUT_G4_STRIP_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A one-bit picture as the G4 (CCITT T.6) strip of a TIFF of one strip, top row first, as
// libtiff's encoder makes it, the encoding shared out over threads.
//
// Group 4 codes each row against the row above it only, the first against a white row,
// and runs the rows' codes together without alignment, ending the strip with two EOLs and
// zero bits to a whole byte. So the rows are cut into pieces, each encoded by libtiff on a
// thread of its own with the row above it in front (that row coded against white, whose
// code is learnt by encoding it alone), and the pieces' codes are joined bit by bit: the
// strip is byte for byte the one libtiff writes encoding every row in turn.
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

// The rows below which the picture is encoded in one piece: a thread costs more than
// encoding them.
constexpr std::uint32_t kG4RowsPerPiece = 64;

// Encodes picture into *strip (replacing what it held) in at most pieces pieces (at least
// 1), one thread each, the first on the calling thread; a piece whose thread cannot be
// started is encoded on the calling thread. Returns false when libtiff refused a step or
// memory could not be had, *strip then unspecified; libtiff's reports of a failed piece are
// dropped, so that a caller that wants them encodes again in one piece.
bool EncodeG4Strip(const G4Picture& picture, int pieces, std::vector<std::uint8_t>* strip);

#endif
