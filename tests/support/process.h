#ifndef LUMIVANE_TESTS_SUPPORT_PROCESS_H
#define LUMIVANE_TESTS_SUPPORT_PROCESS_H

#include <sys/resource.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when a signal ended the process
  int signal = 0;
  // Processor time of the process and of the children it waited for (a decoder among
  // them), in seconds.
  double cpuSeconds = 0;
};

// Ways of making and naming files that the child's kernel is made to refuse, as kernels and
// file systems without them do, by a seccomp filter set before the exec.
enum Refusal : unsigned {
  kRefuseUnnamedFiles = 1u << 0,    // opening with O_TMPFILE: EOPNOTSUPP
  kRefuseEmptyPathLinks = 1u << 1,  // linkat with AT_EMPTY_PATH: ENOENT
  kRefuseFollowingLinks = 1u << 2,  // linkat with AT_SYMLINK_FOLLOW: ENOENT
  kRefuseSendfile = 1u << 3,        // sendfile: ENOSYS
};

struct ProcessLimits {
  rlim_t fileSize = RLIM_INFINITY;      // RLIMIT_FSIZE, in bytes
  rlim_t addressSpace = RLIM_INFINITY;  // RLIMIT_AS, in bytes
  rlim_t cpuSeconds = RLIM_INFINITY;    // RLIMIT_CPU, in seconds of processor time
  // Soft limits only, the hard ones left as they are: RLIMIT_NOFILE (the process then holds
  // only the standard three descriptors as it starts) and RLIMIT_NPROC.
  rlim_t openFiles = RLIM_INFINITY;
  rlim_t processes = RLIM_INFINITY;
  uid_t user = 0;  // when not 0, the user the process runs as (the test must be root)
  bool ignoreFileSizeSignal = false;   // SIGXFSZ ignored across the exec
  std::function<void(pid_t)> started;  // told the child's pid as soon as it runs
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  unsigned refusals = 0;                                         // Refusal flags
};

// Runs program with args (argv[0] included) in directory, capturing both streams.
ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& directory,
                         const ProcessLimits& limits = ProcessLimits{});

// Runs program like RunProcess and sends it signalNumber as soon as ready() holds, polling
// it for up to a minute. *sent tells whether the signal went out. limits.started, if set,
// is still told the pid.
ProcessResult RunProcessAndSignal(const std::vector<std::string>& args,
                                  const std::string& directory, ProcessLimits limits,
                                  const std::function<bool()>& ready, int signalNumber, bool* sent);

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory, sorted, without . and ..
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// What a process run as another user needs of this build (the tool, the sanitizer's
// suppressions), where that user can reach it. A build in a clone under a directory closed
// to others, as root's home is, cannot be run by them: its files are copied into a
// directory of this object's, open to all. reason() is empty when they can be reached so;
// otherwise it says why not, for the test to skip with.
class ReachableByOthers {
 public:
  ReachableByOthers();
  ReachableByOthers(const ReachableByOthers&) = delete;
  ReachableByOthers& operator=(const ReachableByOthers&) = delete;
  const std::string& reason() const { return reason_; }
  // The file's own path when every directory above it may be searched by others and they
  // may read it; else that of a copy, readable and runnable by all.
  std::string Path(const std::string& file);
  // The environment that the process needs besides its parent's: LSAN_OPTIONS with its
  // suppressions file where the user can read it, when the parent has one.
  std::vector<std::pair<std::string, std::string>> Environment();

 private:
  TemporaryDirectory place_;
  std::string reason_;
  int copies_ = 0;
};

// Whether every directory above path may be searched by users other than its owner and
// group, and the file itself read by them.
bool OpenToOthers(const std::string& path);

// A small tmpfs of our own, mounted at path (which must not exist yet) with the given
// options for the object's lifetime: needs root and a kernel that lets it mount. When
// mounting fails, mounted() is false and reason() says why.
class MountedDirectory {
 public:
  MountedDirectory(const std::string& path, const char* options);
  ~MountedDirectory();
  MountedDirectory(const MountedDirectory&) = delete;
  MountedDirectory& operator=(const MountedDirectory&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

#endif
