#ifndef LUMIVANE_BENCH_ALLOCATION_TRACKER_H
#define LUMIVANE_BENCH_ALLOCATION_TRACKER_H

#include <cstddef>

// Counts the bytes that the process has allocated through malloc and its relatives (and
// so operator new), in this program and in every library it calls.
std::size_t AllocatedBytes();
// Starts a new peak at what is allocated now.
void ResetAllocationPeak();
// The largest AllocatedBytes() since the last reset.
std::size_t AllocationPeak();

#endif
