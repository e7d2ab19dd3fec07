#ifndef LUMIVANE_JAIL_BUDGET_H
#define LUMIVANE_JAIL_BUDGET_H

#include <cstdint>

// The least processor time of any decode, in seconds.
constexpr double kFloorSeconds = 10.0;

// A decoder waiting on nothing uses no processor time: it is stopped after this many times
// its budget in real time, which no decode on a loaded machine needs.
constexpr double kRealTimePerBudget = 10.0;

// The figures of a decode's time that the tool gives every decode, as a value: the tool
// always takes the default, which a test of the budget's bounds may make smaller.
struct DecodeTime {
  double floorSeconds = kFloorSeconds;
  double realTimePerBudget = kRealTimePerBudget;
};

// Seconds of processor time a decode of an input of the given size may take: a floor, plus
// a cost for each pixel the header claims, counting no more pixels than the most that real
// pictures pack into a byte. Where the header cannot be read first (claimedPixels < 0), the
// floor plus a cost for each byte of input, up to the budget of the largest real picture.
double DecodeBudgetSeconds(std::uint64_t inputBytes, double claimedPixels,
                           const DecodeTime& time = DecodeTime());

// The most seconds that any claim can give a decode of an input of the given size.
double MostDecodeBudgetSeconds(std::uint64_t inputBytes, const DecodeTime& time = DecodeTime());

// Bytes of address space a decode may use: a floor (the decoder itself, and the threads
// that a decoder may start on that many processors) plus a factor of the bytes of the
// picture that the header claims, plus what the library holds besides for such a picture
// (libraryBytes: JpegCoefficientBytes), and never more than availableBytes, all of which a
// decode whose header cannot be read first (claimedBytes < 0) may use.
double DecodeMemoryBytes(double claimedBytes, double libraryBytes, int processors,
                         double availableBytes);

// The bytes of the DCT coefficients of a JPEG of the given size whose decoder holds all of
// them at once: 64 coefficients of 2 bytes for each block of 8 by 8 pixels of each
// component, every component counted at the picture's full size, its blocks rounded up to
// the largest unit of blocks that JPEG allows (4 by 4). At most 10 components count, the
// most the JPEG library decodes.
double JpegCoefficientBytes(unsigned width, unsigned height, unsigned components);

#endif
