#ifndef LUMIVANE_SYSTEM_MACHINE_H
#define LUMIVANE_SYSTEM_MACHINE_H

// system/: what the operating system tells the tool and what it owns of it. What is where:
//   machine.h         The machine's facts, read once before the tool confines itself.
//   processors.h      The processors a process may use: affinity, cgroup quota, busy ones.
//   owned_resources.h The owners of descriptors, mappings and child processes.
//   sanitizers.h      Whether the build is under AddressSanitizer.

// The memory this process can have, in bytes: what the machine has available when first
// asked (MemAvailable and free swap, read from /proc), or less where the address space is
// limited. 0 when unknown. Found once, on the first call (ReadMachineFacts).
double MemoryAvailableBytes();

// Reads, and keeps for the life of the process, what the run asks of the machine later:
// its memory (MemoryAvailableBytes) and the processors this process may use, its cgroup's
// quota among them (UsableProcessors), and how busy they are (OtherRunnableThreads). Called
// before the process confines itself: once the decoder starts, this process can no longer
// read /proc or /sys.
void ReadMachineFacts();

#endif
