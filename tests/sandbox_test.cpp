#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <seccomp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "jail/client.h"
#include "jail/confinement.h"
#include "jail/protocol.h"
#include "support/pictures.h"
#include "support/process.h"
#include "system/sanitizers.h"

namespace {

// Runs check in a child process after EnterSandbox; the child's exit status is the number
// of the first expectation that failed, 0 when all held.
int InSandbox(int (*check)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    EnterSandbox();
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A program that ran would end the child with its own status, 77: told apart from any
// expectation's.
TEST(EnterSandbox, ForbidsProgramsProcessesAndSockets) {
  const int failed = InSandbox([] {
    char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                          const_cast<char*>("exit 77"), nullptr};
    char* const envp[] = {nullptr};
    if (execve("/bin/sh", argv, envp) != -1 || errno != EPERM) return 1;
    if (socket(AF_INET, SOCK_STREAM, 0) != -1 || errno != EPERM) return 2;
    if (socket(AF_UNIX, SOCK_DGRAM, 0) != -1 || errno != EPERM) return 3;
#if !LUMIVANE_ADDRESS_SANITIZER  // the leak checker's tracer needs clone and ptrace
    if (fork() != -1 || errno != EPERM) return 4;
#endif
    return 0;
  });
  EXPECT_NE(failed, 77) << "a program ran inside the sandbox";
  EXPECT_EQ(failed, 0) << "expectation " << failed << " failed inside the sandbox";
}

TEST(EnterSandbox, LeavesFilesAndThreads) {
  const int failed = InSandbox([] {
    char name[] = "/tmp/lumivane-sandbox-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return 1;
    if (write(fd, "x", 1) != 1 || fsync(fd) != 0 || close(fd) != 0) return 2;
    std::string moved = std::string(name) + ".moved";
    if (rename(name, moved.c_str()) != 0 || unlink(moved.c_str()) != 0) return 3;
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    return ran ? 0 : 4;
  });
  EXPECT_EQ(failed, 0) << "expectation " << failed << " failed inside the sandbox";
}

// ---- The decoder's jail ----

std::string encodedPicture;  // a PNG, made before the jail starts: the jail's memory has it

// Decodes encodedPicture from memory, as the decoder does: 0 when it loads whole.
int DecodeFromMemory(int) {
  FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(encodedPicture.data()),
                                          static_cast<DWORD>(encodedPicture.size()));
  FIBITMAP* picture = FreeImage_LoadFromMemory(FIF_PNG, memory, 0);
  const bool whole =
      picture != nullptr && FreeImage_GetWidth(picture) == 300 && FreeImage_GetBPP(picture) == 8;
  if (picture != nullptr) FreeImage_Unload(picture);
  FreeImage_CloseMemory(memory);
  return whole ? 0 : 1;
}

pid_t testProcess = 0;  // the process outside the jail

// A decoder that ends with a record of its parent's still unread (the memory file it did not
// need, the last acknowledgement) makes the parent's next receive fail with ECONNRESET once,
// ahead of the records it sent before it ended: those must still arrive.
TEST(DecoderChannel, RecordsSentBeforeThePeerEndedArriveAfterAReset) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd parent(ends[0]);
  UniqueFd child(ends[1]);
  const std::uint32_t page = 7;
  ASSERT_TRUE(SendRecord(parent.get(), RecordKind::kPageTaken, &page, sizeof page));
  ASSERT_TRUE(SendRecord(child.get(), RecordKind::kNoPicture, nullptr, 0));
  child.Reset();  // ends with the parent's record unread
  unsigned char payload[kRecordPayloadMax];
  RecordKind kind{};
  UniqueFd fd;
  EXPECT_EQ(ReceiveRecord(parent.get(), &kind, payload, sizeof payload, &fd), 0);
  EXPECT_EQ(kind, RecordKind::kNoPicture);
  EXPECT_EQ(ReceiveRecord(parent.get(), &kind, payload, sizeof payload, &fd), kChannelClosed);
}

TEST(DecoderJail, DecodesAndDoesNothingElse) {
  const Picture gray = MakeGrayBitmap(RandomPicture(300, 200, 4));
  FIMEMORY* memory = FreeImage_OpenMemory();
  ASSERT_TRUE(FreeImage_SaveToMemory(FIF_PNG, gray.get(), memory, 0));
  BYTE* bytes = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &bytes, &size);
  encodedPicture.assign(reinterpret_cast<const char*>(bytes), size);
  FreeImage_CloseMemory(memory);
  testProcess = getpid();

  const ChildOutcome decoded = RunConfined(DecodeFromMemory, -1);
  EXPECT_EQ(decoded.status, 0) << "signal " << decoded.signal << ", call " << decoded.forbiddenCall;

  // Each attempt is stopped by the filter, which names the call it stopped.
  struct Attempt {
    const char* what;
    int (*attempt)(int);
    long call;
  };
  const Attempt attempts[] = {
      {"make a socket", [](int) { return socket(AF_INET, SOCK_STREAM, 0); }, SYS_socket},
      {"set up io_uring, which makes sockets behind the filter's back",
       [](int) {
         io_uring_params params{};
         return static_cast<int>(syscall(SYS_io_uring_setup, 8, &params));
       },
       SYS_io_uring_setup},
      {"run a program",
       [](int) {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return execve("/bin/true", argv, argv + 1);
       },
       SYS_execve},
      {"make a process", [](int) { return static_cast<int>(fork()); }, SYS_clone},
      {"trace the tool",
       [](int) { return static_cast<int>(ptrace(PTRACE_ATTACH, testProcess, nullptr, nullptr)); },
       SYS_ptrace},
      {"signal the tool", [](int) { return kill(testProcess, SIGTERM); }, SYS_kill},
  };
  for (const Attempt& a : attempts) {
    const ChildOutcome outcome = RunConfined(a.attempt, -1);
    EXPECT_EQ(outcome.signal, SIGSYS) << a.what << ": status " << outcome.status;
    EXPECT_EQ(outcome.forbiddenCall, a.call) << a.what;
  }
}

// ---- The allow-list, as data ----

thread_local long triedCall = -1;  // read in the child, which the trying thread forked

// Every argument 0: for the allowed calls, a bad descriptor, address or size, or nothing.
long CallWithNoArguments(long call) { return syscall(call, 0L, 0L, 0L, 0L, 0L, 0L); }

int TryCall(int) {
  CallWithNoArguments(triedCall);
  return 0;
}

std::vector<int> allowedCalls;
std::vector<int> answeredCalls;

// 0 when the call was answered EACCES without being made.
int TryAnsweredCall(int) { return CallWithNoArguments(triedCall) == -1 && errno == EACCES ? 0 : 1; }

bool Listed(const std::vector<int>& calls, long call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// With no arguments these end the process or return to nowhere; the decoder may make them.
bool EndsTheProcess(long call) {
  return call == SYS_exit || call == SYS_exit_group || call == SYS_rt_sigreturn;
}

int TryAllowedCalls(int) {
  for (int call : allowedCalls) {
    if (!EndsTheProcess(call)) CallWithNoArguments(call);
  }
  return 0;
}

// The kernel lets uretprobe and uprobe (x86-64's 335 and 336) past every seccomp filter, as
// only its probes' trampolines may make them: made anywhere else, uretprobe ends the process
// with SIGILL and uprobe fails (EPROTO).
bool PassesEveryFilter(long call) {
#if defined(__x86_64__)
  return call == 335 || call == 336;
#else
  return false;
#endif
}

std::string Name(long call) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(call));
  std::string text = name != nullptr ? name : std::to_string(call);
  std::free(name);
  return text;
}

// Every call number the filter can be shown, each tried in a jail of its own: all but the
// allowed ones are refused, and the refusal names the call. x86-64 numbers its calls up to
// about 460 and the x32 ones from 512 to 547; 600 takes in every one and those to come.
TEST(DecoderJail, RefusesEveryCallButTheAllowedOnesAndNamesIt) {
  allowedCalls = DecoderAllowedCalls();
  answeredCalls = DecoderAnsweredCalls();
  const ChildOutcome allowed = RunConfined(TryAllowedCalls, -1);
  EXPECT_EQ(allowed.status, 0) << "refused: " << Name(allowed.forbiddenCall);

  constexpr long kCalls = 600;
  std::vector<ChildOutcome> outcomes(kCalls);
  std::vector<std::thread> sweeps;
  constexpr long kSweeps = 6;
  for (long first = 0; first < kSweeps; ++first) {
    sweeps.emplace_back([&outcomes, first] {
      for (long call = first; call < kCalls; call += kSweeps) {
        if (Listed(allowedCalls, call)) continue;
        triedCall = call;
        outcomes[static_cast<std::size_t>(call)] =
            RunConfined(Listed(answeredCalls, call) ? TryAnsweredCall : TryCall, -1);
      }
    });
  }
  for (std::thread& sweep : sweeps) sweep.join();
  std::string notRefused;
  std::string unnamed;
  for (long call = 0; call < kCalls; ++call) {
    if (Listed(allowedCalls, call)) continue;
    const ChildOutcome& outcome = outcomes[static_cast<std::size_t>(call)];
    // Refused with an error, and the decoder goes on: clone3 with ENOSYS, so that the C
    // library makes its threads with clone; the looks at files with EACCES.
    if (call == SYS_clone3 || Listed(answeredCalls, call)) {
      if (outcome.status != 0) notRefused += " " + Name(call);
      continue;
    }
    if (PassesEveryFilter(call) && (outcome.signal == SIGILL || outcome.status == 0)) continue;
    if (outcome.signal != SIGSYS) notRefused += " " + Name(call);
    if (outcome.signal == SIGSYS && outcome.forbiddenCall != call) unnamed += " " + Name(call);
  }
  EXPECT_EQ(notRefused, "");
  EXPECT_EQ(unnamed, "");

  // The x32 calls (number | 0x40000000) are of an architecture the filter does not know.
  triedCall = 0x40000000L | SYS_getpid;
  EXPECT_EQ(RunConfined(TryCall, -1).signal, SIGSYS);
}

// Calls that only look at files are answered "permission denied" without being made: the
// decoder goes on, having learnt nothing of the files.
TEST(DecoderJail, LooksAtFilesAreDenied) {
  testProcess = getpid();
  struct Look {
    const char* what;
    int (*look)(int);
  };
  static const auto kDenied = [](long result) { return result == -1 && errno == EACCES ? 0 : 1; };
  const Look looks[] = {
      {"open a file", [](int) { return kDenied(open("/etc/passwd", O_RDONLY)); }},
      {"open the tool's memory",
       [](int) {
         return kDenied(open(("/proc/" + std::to_string(testProcess) + "/mem").c_str(), O_RDWR));
       }},
      {"stat a file",
       [](int) {
         struct stat info {};
         return kDenied(stat("/etc/passwd", &info));
       }},
      {"test access", [](int) { return kDenied(access("/etc/passwd", R_OK)); }},
      {"read a link",
       [](int) {
         char target[64];
         return kDenied(readlink("/proc/self/exe", target, sizeof target));
       }},
  };
  for (const Look& look : looks) {
    const ChildOutcome outcome = RunConfined(look.look, -1);
    EXPECT_EQ(outcome.status, 0) << look.what << ": signal " << outcome.signal << ", call "
                                 << outcome.forbiddenCall;
  }
}

// What the libraries learn lazily, on first use, from files the decoder cannot read, is
// answered all the same: each check returns 0 when it got its answer.
struct LazyFact {
  const char* name;
  int (*check)(int);
};

class DecoderJailLazyFacts : public testing::TestWithParam<LazyFact> {};

TEST_P(DecoderJailLazyFacts, AreAnswered) {
  const ChildOutcome outcome = RunConfined(GetParam().check, -1);
  EXPECT_EQ(outcome.status, 0) << "signal " << outcome.signal << ", call " << outcome.forbiddenCall;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, DecoderJailLazyFacts,
    testing::Values(
        // mktime loads the time zone; LibRaw's probe of every TIFF calls it for a date.
        LazyFact{"TimeZone",
                 [](int) {
                   struct tm date {};
                   date.tm_year = 124;
                   date.tm_mon = 2;
                   date.tm_mday = 1;
                   return mktime(&date) == -1 ? 1 : 0;
                 }},
        // openjp2 counts the processors to size its threads.
        LazyFact{"ProcessorCount", [](int) { return sysconf(_SC_NPROCESSORS_ONLN) >= 1 ? 0 : 1; }},
        // The C library counts the processors when a ninth thread needs an arena of its own.
        LazyFact{"NinthAllocationArena",
                 [](int) {
                   // Twelve threads alive at once, each allocating: an arena each, as
                   // none is given back to be shared before all have allocated.
                   std::vector<std::thread> threads;
                   std::vector<void*> blocks(12, nullptr);
                   std::atomic<std::size_t> allocated{0};
                   for (void*& block : blocks) {
                     threads.emplace_back([&block, &allocated, &blocks] {
                       block = std::malloc(1000);
                       ++allocated;
                       while (allocated.load() < blocks.size()) std::this_thread::yield();
                     });
                   }
                   for (std::thread& thread : threads) thread.join();
                   int missing = 0;
                   for (void* block : blocks) {
                     missing += block == nullptr ? 1 : 0;
                     std::free(block);
                   }
                   return missing;
                 }}),
    [](const testing::TestParamInfo<LazyFact>& info) { return std::string(info.param.name); });

// Descriptors the process had are closed in the jail, but the one it is given.
TEST(DecoderJail, HoldsOnlyWhatItIsGiven) {
  TemporaryDirectory dir;
  const int given = open(dir.File("given").c_str(), O_RDWR | O_CREAT, 0600);
  const int other = open(dir.File("other").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(given, 0);
  ASSERT_GE(other, 0);
  static int otherFd;
  otherFd = other;
  const ChildOutcome outcome = RunConfined(
      [](int fd) {
        if (write(otherFd, "x", 1) != -1 || errno != EBADF) return 1;
        if (write(STDOUT_FILENO, "x", 1) != -1 || errno != EBADF) return 2;
        return pwrite(fd, "y", 1, 0) == 1 ? 0 : 3;
      },
      given);
  EXPECT_EQ(outcome.status, 0) << "signal " << outcome.signal << ", call " << outcome.forbiddenCall;
  close(given);
  close(other);
  EXPECT_EQ(ReadFile(dir.File("given")), "y");
  EXPECT_EQ(ReadFile(dir.File("other")), "");
}

// ---- The tool's own confinement ----

// Runs check in a child process, in directory, after the tool's confinement: the seccomp
// deny list and Landlock's hold on files.
int InToolConfinement(const std::string& directory, int (*check)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(99);
    if (!ConfineFilesToCurrentDirectory()) _exit(98);
    EnterSandbox();
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string outside;  // a file outside the directory the tool works in

TEST(ToolConfinement, KeepsOnlyTheCurrentDirectory) {
  if (LandlockVersion() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  TemporaryDirectory work;
  TemporaryDirectory elsewhere;
  outside = elsewhere.File("outside");
  std::FILE* file = std::fopen(outside.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  testProcess = getpid();
  const int failed = InToolConfinement(work.path(), [] {
    // What saving needs, in the current directory.
    const int fd = open("made", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, "x", 1) != 1 || fsync(fd) != 0 || close(fd) != 0) return 1;
    if (rename("made", "renamed") != 0 || open("renamed", O_RDONLY) < 0 || unlink("renamed") != 0)
      return 2;
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    if (!ran) return 3;
    // Nothing outside it, read or written.
    if (open(outside.c_str(), O_RDONLY) != -1 || errno != EACCES) return 4;
    if (open(outside.c_str(), O_WRONLY) != -1 || errno != EACCES) return 5;
    if (open((outside + ".new").c_str(), O_WRONLY | O_CREAT, 0600) != -1 || errno != EACCES)
      return 6;
    if (open(("/proc/" + std::to_string(testProcess) + "/mem").c_str(), O_RDWR) != -1) return 7;
    io_uring_params params{};
    if (syscall(SYS_io_uring_setup, 8, &params) != -1 || errno != EPERM) return 8;
    return 0;
  });
  EXPECT_EQ(failed, 0) << "expectation " << failed << " failed inside the confinement";
  EXPECT_FALSE(FileExists(outside + ".new"));
}

// The run itself is so confined once its decoder has started: as it saves, it can read no
// file outside the directory it writes its result in, the current one or that of -o.
TEST(ToolConfinement, TheRunReadsNothingOutsideItsOutputDirectory) {
  if (LandlockVersion() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
  TemporaryDirectory work;
  TemporaryDirectory elsewhere;
  const Picture gray = MakeGrayBitmap(RandomPicture(30, 20, 6));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, gray.get(), work.File("page.png").c_str(), 0));
  ASSERT_EQ(mkdir(work.File("results").c_str(), 0755), 0);
  for (const std::string& name : {elsewhere.File("secret"), work.File("secret")}) {
    std::FILE* file = std::fopen(name.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  struct Case {
    std::vector<std::string> arguments;
    std::string outside;
  };
  const Case cases[] = {
      {{"page.png", "7", "0.2"}, elsewhere.File("secret")},
      {{"-o", "results/page.tif", "page.png", "7", "0.2"}, work.File("secret")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outside);
    ProcessLimits limits;
    limits.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                          {"LUMIVANE_SAVE_FAULT", "outside"},
                          {"LUMIVANE_OUTSIDE", c.outside},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    std::vector<std::string> argv = {LUMIVANE_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(argv, work.path(), limits);
    EXPECT_EQ(result.err, "outside: Permission denied\n");
    EXPECT_EQ(result.status, 0);
  }
}

}  // namespace
