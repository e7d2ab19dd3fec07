#include "jail/confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "jail/protocol.h"
#include "system/machine.h"
#include "system/owned_resources.h"
#include "system/sanitizers.h"

namespace {

constexpr bool kSanitized = LUMIVANE_ADDRESS_SANITIZER != 0;

// Landlock's rights as the kernel numbers them; older headers lack the later ones.
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeRegular = 1ULL << 8;
constexpr std::uint64_t kTruncate = 1ULL << 14;
constexpr std::uint64_t kBindTcp = 1ULL << 0;
constexpr std::uint64_t kConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

// The file system rights that each ABI version handles: 13 in the first, then refer (2),
// truncate (3) and ioctl on devices (5).
std::uint64_t FileSystemRights(int abi) {
  std::uint64_t rights = (1ULL << 13) - 1;
  if (abi >= 2) rights |= 1ULL << 13;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= 1ULL << 15;
  return rights;
}

struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // ABI 4
  std::uint64_t scoped;            // ABI 6
};

struct PathBeneath {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
} __attribute__((packed));

// Enters a Landlock domain that handles every right the kernel knows and allows only the
// rules' (directory, rights) pairs. Returns whether the domain is in force.
bool RestrictWithLandlock(const int* directories, const std::uint64_t* rights, std::size_t rules,
                          bool scoped) {
  const int abi = LandlockVersion();
  if (abi <= 0) return false;
  RulesetAttributes attributes{};
  attributes.handledAccessFs = FileSystemRights(abi);
  std::size_t size = sizeof attributes.handledAccessFs;
  if (abi >= 4) {
    attributes.handledAccessNet = kBindTcp | kConnectTcp;
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6 && scoped) {
    attributes.scoped = kScopeAbstractSocket | kScopeSignal;
    size = sizeof attributes;
  }
  const UniqueFd ruleset(
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0U)));
  if (!ruleset) return false;
  for (std::size_t i = 0; i < rules; ++i) {
    if (directories[i] < 0) continue;
    PathBeneath rule{rights[i] & attributes.handledAccessFs, directories[i]};
    if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) {
      return false;
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) == 0;
}

// Closes every descriptor but the kept ones.
void CloseAllBut(const int* keep, std::size_t keepCount) {
  int kept[8];
  std::size_t count = 0;
  for (std::size_t i = 0; i < keepCount && count < 7; ++i) {
    if (keep[i] >= 0) kept[count++] = keep[i];
  }
  if (kSanitized) kept[count++] = STDERR_FILENO;
  std::sort(kept, kept + count);
  unsigned first = 0;
  for (std::size_t i = 0; i <= count; ++i) {
    const unsigned last = i < count ? static_cast<unsigned>(kept[i]) : ~0U;
    if (last > first && syscall(SYS_close_range, first, last - 1, 0U) != 0) {
      const long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
      for (long fd = first; fd < std::min<long>(last, limit); ++fd) close(static_cast<int>(fd));
    }
    if (i < count) first = last + 1;
  }
}

int reportChannel = -1;

// A forbidden call: say which, then end as the filter's own kill would.
extern "C" void ReportForbiddenCall(int, siginfo_t* info, void*) {
  const std::int32_t call = info->si_syscall;
  SendRecord(reportChannel, RecordKind::kForbiddenCall, &call, sizeof call);
  raise(SIGSYS);
}

// What decoding needs of the kernel, found by decoding every format the library reads.
const int kAllowed[] = {
    // Reading the input, writing pixels to memory files and records to the channel; the C
    // library's own fatal messages write to standard error, which is closed.
    SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(sendmsg),
    SCMP_SYS(recvmsg),
    SCMP_SYS(close),
    SCMP_SYS(memfd_create),
    SCMP_SYS(ftruncate),
    // Memory; sysinfo tells its size, which libraries ask to size their buffers.
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(sysinfo),
    // Threads and their synchronisation.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    // Signals, for abort and for the report of a forbidden call.
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// Calls that only look at files, made by libraries for what they learn lazily on first use:
// the C library's time zone (mktime, for a TIFF's date) and processor count (for a ninth
// allocation arena, or a decoder sizing its threads), each with a fallback for a system
// without those files. They are answered "permission denied" without being made, as
// Landlock would answer an open anyway, and the libraries take their fallbacks (UTC, the
// processors the affinity mask gives), which change no decoded pixel.
const int kAnsweredDenied[] = {
    SCMP_SYS(open),        // the time zone file, the list of processors online
    SCMP_SYS(openat),      // the same, as the C library opens them
    SCMP_SYS(openat2),     // the same, by the newest call for it
    SCMP_SYS(stat),        // whether the time zone file changed since it was read
    SCMP_SYS(lstat),       // the same, of a link
    SCMP_SYS(newfstatat),  // the same, as the C library asks it
    SCMP_SYS(statx),       // the same, by the newest call for it
    SCMP_SYS(access),      // whether a file of settings is there to be read
    SCMP_SYS(faccessat),   // the same, as the C library asks it
    SCMP_SYS(faccessat2),  // the same, by the newest call for it
    SCMP_SYS(readlink),    // where the time zone's link points, for its name
    SCMP_SYS(readlinkat),  // the same, as the C library asks it
};

// What the sanitizers' runtime adds: it probes memory by writing it to a pipe of its own.
const int kSanitizerAllowed[] = {SCMP_SYS(pipe2), SCMP_SYS(pipe), SCMP_SYS(read)};

// What a run never does and a taken-over decoder would want: run programs, make
// processes, reach a network, inspect other processes, or change the system. A short deny
// list, so that every decoder, the save and the rename keep what they need.
// AddressSanitizer's leak check, at the end of a sanitizer build's run, stops the process
// with a tracer that it clones and that attaches by ptrace: those builds keep both.
constexpr bool kKeepTracing = LUMIVANE_ADDRESS_SANITIZER != 0;

constexpr int kDenied[] = {
    SCMP_SYS(execve),             // running a program, which a run never does
    SCMP_SYS(execveat),           // the same, by a descriptor
    SCMP_SYS(fork),               // a process that the run neither waits for nor counts
    SCMP_SYS(vfork),              // the same
    SCMP_SYS(socket),             // reaching a network or a local service
    SCMP_SYS(socketpair),         // a channel that the parent does not hold
    SCMP_SYS(connect),            // reaching a host or a local service
    SCMP_SYS(bind),               // serving a network
    SCMP_SYS(listen),             // the same
    SCMP_SYS(accept),             // the same
    SCMP_SYS(accept4),            // the same
    SCMP_SYS(process_vm_readv),   // reading another process's memory
    SCMP_SYS(process_vm_writev),  // writing another process's memory
    SCMP_SYS(perf_event_open),    // watching the system, a source of leaks and of kernel faults
    SCMP_SYS(bpf),                // programs loaded into the kernel
    SCMP_SYS(userfaultfd),        // stalling the kernel at will, as exploits of its races do
    SCMP_SYS(keyctl),             // the kernel's keyrings, where credentials are kept
    SCMP_SYS(add_key),            // the same
    SCMP_SYS(request_key),        // the same
    SCMP_SYS(mount),              // changing what the file system shows
    SCMP_SYS(umount2),            // the same
    SCMP_SYS(pivot_root),         // the same
    SCMP_SYS(chroot),             // the same
    SCMP_SYS(setns),              // entering another namespace
    SCMP_SYS(unshare),            // making namespaces, whose root opens more of the kernel
    SCMP_SYS(init_module),        // loading code into the kernel
    SCMP_SYS(finit_module),       // the same, from a file
    SCMP_SYS(delete_module),      // removing code from the kernel
    SCMP_SYS(kexec_load),         // starting another kernel
    SCMP_SYS(kexec_file_load),    // the same, from a file
    SCMP_SYS(reboot),             // stopping the machine
    SCMP_SYS(swapon),             // changing the system's swap
    SCMP_SYS(swapoff),            // the same
    // io_uring performs calls on the process's behalf that no filter sees, sockets among them.
    SCMP_SYS(io_uring_setup),     // a ring of such calls
    SCMP_SYS(io_uring_enter),     // the calls of a ring
    SCMP_SYS(io_uring_register),  // the files and buffers of a ring
};

// A rule on one argument of a call: the call is given action where the argument compares.
struct ArgumentRule {
  int call;
  std::uint32_t action;
  scmp_arg_cmp argument;
};

// Builds a seccomp filter that gives every call defaultAction but the listed ones, which get
// callAction, the rules' calls their own (on their one argument), and the unconditional
// exceptions theirs; loads it only when all of it could be built. Returns whether it is in
// force. seccomp_load also sets no_new_privs.
struct SeccompFilter {
  std::uint32_t defaultAction;
  const int* calls;
  std::size_t callCount;
  std::uint32_t callAction;
  const ArgumentRule* rules;
  std::size_t ruleCount;
  const std::pair<int, std::uint32_t>* exceptions;
  std::size_t exceptionCount;
  bool killOtherArchitectures;
};

bool LoadSeccompFilter(const SeccompFilter& rules) {
  scmp_filter_ctx filter = seccomp_init(rules.defaultAction);
  if (filter == nullptr) return false;
  bool complete = !rules.killOtherArchitectures ||
                  seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  // The same rules as a binary tree by call number. The kernel, as it loads a filter, runs it
  // for every call number to find those it always allows: through a list of forty calls
  // that takes a third of a millisecond, through the tree half as long, in the decoder's
  // start and in the run's. A library without the tree keeps the list, as strict.
  seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  for (std::size_t i = 0; i < rules.callCount; ++i) {
    complete = complete && seccomp_rule_add(filter, rules.callAction, rules.calls[i], 0) == 0;
  }
  for (std::size_t i = 0; i < rules.ruleCount; ++i) {
    const ArgumentRule& rule = rules.rules[i];
    complete =
        complete && seccomp_rule_add_array(filter, rule.action, rule.call, 1, &rule.argument) == 0;
  }
  for (std::size_t i = 0; i < rules.exceptionCount; ++i) {
    complete = complete && seccomp_rule_add(filter, rules.exceptions[i].second,
                                            rules.exceptions[i].first, 0) == 0;
  }
  complete = complete && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return complete;
}

bool LoadAllowList(pid_t self) {
  const std::vector<int> calls = DecoderAllowedCalls();
  // Threads, not processes: clone only with CLONE_THREAD. clone3 hides its flags from the
  // filter, so it reports itself missing and the C library falls back to clone.
  const ArgumentRule rules[] = {
      {SCMP_SYS(clone), SCMP_ACT_ALLOW, {0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD}},
      {SCMP_SYS(tgkill), SCMP_ACT_ALLOW, {0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(self), 0}},
  };
  std::pair<int, std::uint32_t> exceptions[1 + sizeof kAnsweredDenied / sizeof(int)] = {
      {SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS)}};
  std::size_t exceptionCount = 1;
  for (int call : kAnsweredDenied) exceptions[exceptionCount++] = {call, SCMP_ACT_ERRNO(EACCES)};
  return LoadSeccompFilter({SCMP_ACT_TRAP, calls.data(), calls.size(), SCMP_ACT_ALLOW, rules, 2,
                            exceptions, exceptionCount, true});
}

}  // namespace

std::vector<int> DecoderAnsweredCalls() {
  return std::vector<int>(std::begin(kAnsweredDenied), std::end(kAnsweredDenied));
}

std::vector<int> DecoderAllowedCalls() {
  std::vector<int> calls(std::begin(kAllowed), std::end(kAllowed));
  // The sanitizers' runtime needs its own calls besides.
  if (kSanitized) {
    calls.insert(calls.end(), std::begin(kSanitizerAllowed), std::end(kSanitizerAllowed));
  }
  return calls;
}

int LandlockVersion() {
  const long version =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return version > 0 ? static_cast<int>(version) : 0;
}

bool ConfineFilesToDirectory(const char* directory) {
  const UniqueFd here(open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return false;
  const UniqueFd own(kSanitized ? open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  const int directories[] = {here.get(), own.get()};
  // Removing directories too, only so that a rename over one fails as it would anywhere
  // (EISDIR) and not for want of the right.
  const std::uint64_t rights[] = {
      kReadFile | kWriteFile | kReadDir | kRemoveFile | kRemoveDir | kMakeRegular | kTruncate,
      kReadFile | kReadDir};
  return RestrictWithLandlock(directories, rights, 2, true);
}

bool LimitAddressSpace(pid_t process, double bytes) {
  // AddressSanitizer has reserved its shadow memory already, far beyond any such limit.
  rlimit limit{};
  if (kSanitized || bytes < 1 || prlimit(process, RLIMIT_AS, nullptr, &limit) != 0) return false;
  const rlim_t most =
      bytes >= static_cast<double>(RLIM_INFINITY) ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
  const rlim_t value = std::min(most, limit.rlim_max);
  const rlimit space{value, value};
  return prlimit(process, RLIMIT_AS, &space, nullptr) == 0;
}

bool ConfineDecoder(const int* keep, std::size_t keepCount, int channel, double cpuSeconds,
                    double mostCpuSeconds) {
  CloseAllBut(keep, keepCount);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  rlimit limit{};
  LimitAddressSpace(0, MemoryAvailableBytes());
  if (getrlimit(RLIMIT_CPU, &limit) == 0) {
    const rlim_t seconds = static_cast<rlim_t>(std::ceil(cpuSeconds));
    const rlim_t most =
        std::max(seconds, static_cast<rlim_t>(std::ceil(std::min(mostCpuSeconds, 1e18))));
    const rlimit time{std::min(seconds, limit.rlim_max), std::min(most + 1, limit.rlim_max)};
    setrlimit(RLIMIT_CPU, &time);
  }
  // A crash ends the process by its signal, whatever handlers a sanitizer installed.
  for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGXCPU}) {
    signal(signalNumber, SIG_DFL);
  }
  reportChannel = channel;
  struct sigaction report {};
  report.sa_sigaction = ReportForbiddenCall;
  report.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND | SA_NODEFER);
  sigemptyset(&report.sa_mask);
  sigaction(SIGSYS, &report, nullptr);

  RestrictWithLandlock(nullptr, nullptr, 0, true);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return LoadAllowList(getpid());
}

void EnterSandbox() {
  // Threads, which some decoders start, stay possible; new processes do not. clone3 hides
  // its flags from the filter, so it reports itself missing and the C library falls back
  // to clone.
  const ArgumentRule processes[] = {
      {SCMP_SYS(clone), SCMP_ACT_ERRNO(EPERM), {0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0}}};
  const std::pair<int, std::uint32_t> tracing[] = {{SCMP_SYS(ptrace), SCMP_ACT_ERRNO(EPERM)},
                                                   {SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS)}};
  // Without seccomp in the kernel the run goes on unconfined, as it would have anyway.
  LoadSeccompFilter({SCMP_ACT_ALLOW, kDenied, sizeof kDenied / sizeof kDenied[0],
                     SCMP_ACT_ERRNO(EPERM), processes, kKeepTracing ? 0U : 1U, tracing,
                     kKeepTracing ? 0U : 2U, false});
}
