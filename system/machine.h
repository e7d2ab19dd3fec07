#ifndef LUMIVANE_SYSTEM_MACHINE_H
#define LUMIVANE_SYSTEM_MACHINE_H

// The most memory this process could ever get, in bytes: the machine's memory and swap, or
// less where the address space is limited. 0 when unknown. Found once, on the first call.
double MemoryAvailableBytes();

// Reads, and keeps for the life of the process, what the run asks of the machine later:
// its memory (MemoryAvailableBytes) and the processors this process may use, its cgroup's
// quota among them (UsableProcessors). Called before the process confines itself: once the
// decoder starts, this process can no longer read /proc or /sys.
void ReadMachineFacts();

#endif
