#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// valgrind's own notes ("--1234-- ...", such as its warning that it cannot run seccomp
// filters, so the tool runs unconfined under it) are not the tool's output. Its error
// reports ("==1234== ...") stay, and its exit status tells of them too.
std::string WithoutWrapperNotes(const std::string& text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    std::size_t digits = 2;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    const bool note = line.rfind("--", 0) == 0 && digits > 2 && line.compare(digits, 3, "-- ") == 0;
    if (!note) kept += line;
    start = end;
  }
  return kept;
}

// The program of a seccomp filter that makes the kernel refuse what refusals name; empty for
// none. Made before the fork, as libseccomp allocates: a forked copy that allocated could
// wait for ever on a lock (a sanitizer's allocator's) that another thread held at the fork.
std::vector<sock_filter> RefusalFilter(unsigned refusals) {
  if (refusals == 0) return {};
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) throw std::runtime_error("seccomp_init");
  const auto flagSet = [](unsigned argument, scmp_datum_t flag) {
    return scmp_arg_cmp{argument, SCMP_CMP_MASKED_EQ, flag, flag};
  };
  const scmp_datum_t unnamed = O_TMPFILE & ~O_DIRECTORY;
  bool added = true;
  if ((refusals & kRefuseUnnamedFiles) != 0) {
    added = added &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(open), 1,
                             flagSet(1, unnamed)) == 0 &&
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(openat), 1,
                             flagSet(2, unnamed)) == 0;
  }
  if ((refusals & kRefuseEmptyPathLinks) != 0) {
    added = added && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(linkat), 1,
                                      flagSet(4, AT_EMPTY_PATH)) == 0;
  }
  if ((refusals & kRefuseFollowingLinks) != 0) {
    added = added && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(linkat), 1,
                                      flagSet(4, AT_SYMLINK_FOLLOW)) == 0;
  }
  if ((refusals & kRefuseSendfile) != 0) {
    added = added && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(sendfile), 0) == 0;
  }
  const int exported = memfd_create("refusals", MFD_CLOEXEC);
  const bool written = added && exported >= 0 && seccomp_export_bpf(filter, exported) == 0;
  seccomp_release(filter);
  const off_t size = written ? lseek(exported, 0, SEEK_END) : -1;
  std::vector<sock_filter> program(size > 0 ? static_cast<std::size_t>(size) / sizeof(sock_filter)
                                            : 0);
  const auto bytes = static_cast<ssize_t>(program.size() * sizeof(sock_filter));
  const bool copied = !program.empty() &&
                      pread(exported, program.data(), static_cast<std::size_t>(bytes), 0) == bytes;
  if (exported >= 0) close(exported);
  if (!copied) throw std::runtime_error("cannot make the seccomp filter of the refusals");
  return program;
}

// In the child, before the exec: loads program (RefusalFilter's), as seccomp_load would,
// without allocating. Returns false when the filter cannot be set.
bool RefuseSystemCalls(std::vector<sock_filter>& program) {
  if (program.empty()) return true;
  sock_fprog loaded{};
  loaded.len = static_cast<unsigned short>(program.size());
  loaded.filter = program.data();
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &loaded) == 0;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& directory,
                         const ProcessLimits& limits) {
  std::vector<sock_filter> refusals = RefusalFilter(limits.refusals);
  int outPipe[2];
  int errPipe[2];
  // Not inherited by the processes that other threads start meanwhile, which would hold
  // these pipes open past this process's end.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // LUMIVANE_TEST_WRAPPER runs each process under a tool such as valgrind: its words go
  // before the command.
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv("LUMIVANE_TEST_WRAPPER")) {
    std::string word;
    for (const char* c = wrapper;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  // The child's environment is made here, as the arguments are: other threads of this
  // process allocate at any time, and a forked copy must not allocate before it execs (a
  // sanitizer's allocator may be locked in it for ever).
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const char* equals = std::strchr(*variable, '=');
    const std::string name =
        equals != nullptr ? std::string(*variable, static_cast<std::size_t>(equals - *variable))
                          : std::string(*variable);
    const bool replaced = std::any_of(limits.environment.begin(), limits.environment.end(),
                                      [&](const auto& set) { return set.first == name; });
    if (!replaced) variables.emplace_back(*variable);
  }
  for (const auto& variable : limits.environment) {
    variables.push_back(variable.first + "=" + variable.second);
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (chdir(directory.c_str()) != 0) _exit(127);
    // Every signal at its default action and none blocked, whatever the test runner
    // inherited (nohup, a shell that ignores SIGPIPE); no core file in the directory.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (limits.ignoreFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    const rlimit fsize{limits.fileSize, limits.fileSize};
    const rlimit as{limits.addressSpace, limits.addressSpace};
    const rlimit cpu{limits.cpuSeconds, limits.cpuSeconds};
    if (!RefuseSystemCalls(refusals)) _exit(126);
    if (limits.fileSize != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &fsize);
    if (limits.addressSpace != RLIM_INFINITY) setrlimit(RLIMIT_AS, &as);
    if (limits.cpuSeconds != RLIM_INFINITY) setrlimit(RLIMIT_CPU, &cpu);
    for (const auto& [resource, soft] : {std::pair<int, rlim_t>{RLIMIT_NOFILE, limits.openFiles},
                                         std::pair<int, rlim_t>{RLIMIT_NPROC, limits.processes}}) {
      rlimit limit{};
      if (soft == RLIM_INFINITY || getrlimit(resource, &limit) != 0) continue;
      limit.rlim_cur = soft;
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (limits.user != 0 && (setgid(limits.user) != 0 || setuid(limits.user) != 0)) _exit(125);
    // Under a limit of descriptors, the process starts with the standard three alone, not
    // with whatever the test runner left open.
    if (limits.openFiles != RLIM_INFINITY) syscall(SYS_close_range, 3U, ~0U, 0U);
    execvpe(argv[0], argv.data(), environment.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (limits.started) limits.started(pid);

  ProcessResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (words.size() > args.size()) result.err = WithoutWrapperNotes(result.err);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult RunProcessAndSignal(const std::vector<std::string>& args,
                                  const std::string& directory, ProcessLimits limits,
                                  const std::function<bool()>& ready, int signalNumber,
                                  bool* sent) {
  std::atomic<pid_t> child{0};
  std::atomic<bool> signalled{false};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (child.load() == 0 && !finished.load()) std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !finished.load()) {
      // A child that has already ended (a zombie not yet reaped) gets no signal: stop
      // watching instead of polling for the rest of the minute.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child.load()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        return;
      }
      if (ready()) {
        kill(child.load(), signalNumber);
        signalled = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  limits.started = [&child, told = limits.started](pid_t pid) {
    if (told) told(pid);
    child = pid;
  };
  ProcessResult result = RunProcess(args, directory, limits);
  finished = true;
  watcher.join();
  *sent = signalled.load();
  return result;
}

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lumivane-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::List() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool OpenToOthers(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return false;
  struct stat status {};
  if (stat(real.c_str(), &status) != 0 || (status.st_mode & S_IROTH) == 0) return false;
  for (std::filesystem::path directory = real.parent_path();; directory = directory.parent_path()) {
    if (stat(directory.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    if (directory == directory.root_path()) return true;
  }
}

ReachableByOthers::ReachableByOthers() {
  if (chmod(place_.path().c_str(), 0755) != 0 || !OpenToOthers(place_.path())) {
    reason_ = "the temporary directory " + place_.path() +
              " is not open to other users, who could not run a copy of the tool from it: "
              "give TMPDIR a directory that they may enter";
  }
}

std::string ReachableByOthers::Path(const std::string& file) {
  if (OpenToOthers(file)) return file;
  // Numbered: two files of one name stay two.
  const std::string copy = place_.File(std::to_string(++copies_) + "-" +
                                       std::filesystem::path(file).filename().string());
  std::error_code error;
  std::filesystem::copy_file(file, copy, error);
  if (error || chmod(copy.c_str(), 0755) != 0) {
    reason_ = "cannot copy " + file + " where other users can reach it: " + error.message();
  }
  return copy;
}

std::vector<std::pair<std::string, std::string>> ReachableByOthers::Environment() {
  std::vector<std::pair<std::string, std::string>> environment;
  const char* leaks = std::getenv("LSAN_OPTIONS");
  if (leaks == nullptr) return environment;
  // suppressions=FILE among options separated by ':' (FILE holds no ':').
  std::string options = leaks;
  const std::string key = "suppressions=";
  std::size_t start = options.rfind(key, 0) == 0 ? 0 : options.find(":" + key);
  if (start != std::string::npos) {
    if (start != 0) ++start;
    const std::size_t from = start + key.size();
    const std::size_t end = std::min(options.find(':', from), options.size());
    options.replace(from, end - from, Path(options.substr(from, end - from)));
  }
  environment.emplace_back("LSAN_OPTIONS", options);
  return environment;
}

MountedDirectory::MountedDirectory(const std::string& path, const char* options) : path_(path) {
  if (geteuid() != 0) {
    reason_ = "mounting a file system needs root";
  } else if (mkdir(path.c_str(), 0755) != 0 ||
             mount("lumivane-test", path.c_str(), "tmpfs", 0, options) != 0) {
    reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

MountedDirectory::~MountedDirectory() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}
