#ifndef LUMIVANE_OUTPUT_G4_ROWS_H
#define LUMIVANE_OUTPUT_G4_ROWS_H

// The tool's own Group 4 (CCITT T.6) row encoder, which makes the choices libtiff's makes
// (a 0 bit coded as white, the same run and mode codes), so that its codes are byte for byte
// those libtiff writes for the same rows.

#include <cstdint>
#include <vector>

#include "output/g4_strip.h"

// The codes of picture's rows first to end - 1, the first against the row above it (a white
// row above the top), each after against the row above, into *bytes (replacing what it
// held), the first in the top bit of the first byte and the last byte padded with zero bits.
// Returns the codes' bit count. Throws std::bad_alloc where memory cannot be had.
std::uint64_t EncodeG4Rows(const G4Picture& picture, std::uint32_t first, std::uint32_t end,
                           std::vector<std::uint8_t>* bytes);

#endif
