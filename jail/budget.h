#ifndef LUMIVANE_JAIL_BUDGET_H
#define LUMIVANE_JAIL_BUDGET_H

#include <cstdint>

// The least processor time of any decode, in seconds.
constexpr double kFloorSeconds = 10.0;

// A decoder waiting on nothing uses no processor time: it is stopped after this many times
// its budget in real time, which no decode on a loaded machine needs.
constexpr double kRealTimePerBudget = 10.0;

// Seconds of processor time a decode of an input of the given size may take: a floor, plus
// a cost for each pixel the header claims, counting no more pixels than the most that real
// pictures pack into a byte. Where the header cannot be read first (claimedPixels < 0), the
// floor plus a cost for each byte of input, up to the budget of the largest real picture.
double DecodeBudgetSeconds(std::uint64_t inputBytes, double claimedPixels);

// Bytes of address space a decode may use: a floor (the decoder itself, and the threads
// that a decoder may start on that many processors) plus a factor of the bytes of the
// picture that the header claims, and never more than availableBytes, all of which a
// decode whose header cannot be read first (claimedBytes < 0) may use.
double DecodeMemoryBytes(double claimedBytes, int processors, double availableBytes);

#endif
