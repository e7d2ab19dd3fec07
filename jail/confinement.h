#ifndef LUMIVANE_JAIL_CONFINEMENT_H
#define LUMIVANE_JAIL_CONFINEMENT_H

#include <sys/types.h>

#include <cstddef>
#include <vector>

// The Landlock ABI version the kernel offers, 0 where it offers none.
int LandlockVersion();

// Forbids the process and its children, for the rest of their lives, every file system
// access but making, writing, reading, renaming and removing files in directory (and, in
// AddressSanitizer builds, reading the process's own /proc entry, which its leak check
// needs), and TCP; where the kernel offers it, also signalling or reaching by abstract
// socket any process outside. Descriptors already open keep working. Sets no_new_privs.
// Returns false, changing nothing, where the kernel offers no Landlock or directory cannot
// be opened.
bool ConfineFilesToDirectory(const char* directory);
inline bool ConfineFilesToCurrentDirectory() { return ConfineFilesToDirectory("."); }

// Limits the address space of process (0: the caller) to bytes, or less where its hard limit
// is lower; it can then never be raised. Does nothing in AddressSanitizer builds, whose
// shadow memory lies beyond any such limit. Returns whether the limit was set.
bool LimitAddressSpace(pid_t process, double bytes);

// Confines the calling process to decoding from what it already holds:
// - closes every descriptor but the keepCount ones in keep (and standard error in
//   sanitizer builds, where the sanitizers report);
// - no core files, an address space of MemoryAvailableBytes(), cpuSeconds of processor
//   time (SIGXCPU, then SIGKILL a second later), a limit that the parent, with no privilege,
//   may raise as far as mostCpuSeconds (the hard limit is a second beyond the larger);
// - no_new_privs; Landlock with no access to any file, TCP port or outside process;
// - a seccomp allow-list of what decoding needs: memory, threads, futexes, reading and
//   seeking, writing to descriptors it holds, new memory files, exit. Any other system call
//   sends reportChannel a kForbiddenCall record and ends the process with SIGSYS.
// Returns whether the seccomp filter is in force (it is not under valgrind, or where the
// kernel lacks seccomp).
bool ConfineDecoder(const int* keep, std::size_t keepCount, int reportChannel, double cpuSeconds,
                    double mostCpuSeconds = 0);

// The system calls that ConfineDecoder's filter allows whatever their arguments, by number.
// Beside them it allows clone only to make a thread and tgkill only within the process, and
// fails clone3 with ENOSYS and the calls of DecoderAnsweredCalls with EACCES; every other
// call is refused.
std::vector<int> DecoderAllowedCalls();

// The calls that only look at files, which ConfineDecoder's filter answers EACCES without
// making them.
std::vector<int> DecoderAnsweredCalls();

// Forbids the process, for the rest of its life, what a run never needs and a decoder taken
// over by a crafted picture would: running programs, making processes (threads remain),
// network sockets, io_uring, tracing other processes, changing the system. Sets
// no_new_privs. Does nothing where the kernel offers no seccomp.
void EnterSandbox();

#endif
