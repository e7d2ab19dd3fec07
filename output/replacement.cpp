#include "output/replacement.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A signal that ends the process while the temporary file has a name removes it first.
volatile sig_atomic_t temporaryNamed = 0;
char temporaryPath[PATH_MAX];

extern "C" void RemoveTemporaryAndEnd(int signalNumber) {
  if (temporaryNamed != 0) unlink(temporaryPath);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signalNumber, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signalNumber);
}

// Every signal whose default action ends the process, the real-time ones besides. SIGXFSZ
// and SIGPIPE among them only matter where they are not ignored, as the tool ignores them so
// that a write past the file-size limit or into a closed pipe fails instead.
sigset_t EndingSignals() {
  static const int kSignals[] = {
      SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
      SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
#ifdef SIGPWR
      SIGPWR,
#endif
  };
  sigset_t signals;
  sigemptyset(&signals);
  for (int signalNumber : kSignals) sigaddset(&signals, signalNumber);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    sigaddset(&signals, signalNumber);
  }
  return signals;
}

// Holds off the ending signals while alive: for the steps that create, name or drop the
// file, so that no handler sees them half done.
class EndingSignalsBlocked {
 public:
  explicit EndingSignalsBlocked(const sigset_t& signals) {
    sigprocmask(SIG_BLOCK, &signals, &previous_);
  }
  ~EndingSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

// A new file that nobody else has, with the permissions that the umask gives a new file.
int CreateNewFile(const char* name) {
  return open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

}  // namespace

std::string DirectoryOf(const char* outputName) {
  const char* slash = std::strrchr(outputName, '/');
  if (slash == nullptr) return ".";
  if (slash == outputName) return "/";
  return std::string(outputName, static_cast<std::size_t>(slash - outputName));
}

int OwnDescriptorNamed(const char* outputName) {
  const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                  "/proc/" + std::to_string(getpid()) + "/fd/"};
  std::string path = outputName;
  // As many links as the kernel follows in one name.
  for (int link = 0; link <= 40; ++link) {
    for (const std::string& prefix : prefixes) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string number = path.substr(prefix.size());
      if (number.empty() || number.size() > 9 ||
          number.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
      }
      return std::atoi(number.c_str());
    }
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return -1;
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return -1;
    target[length] = '\0';
    path = target[0] == '/' ? std::string(target) : DirectoryOf(path.c_str()) + "/" + target;
  }
  return -1;
}

int OpenOutputInPlace(const char* outputName, int* descriptor) {
  *descriptor = -1;
  const int own = OwnDescriptorNamed(outputName);
  if (own >= 0) {
    const int fd = fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd < 0) return errno;
    *descriptor = fd;
    return 0;
  }
  struct stat named {};
  // Nothing there yet, a link that leads nowhere, or a fault the save meets and tells.
  if (stat(outputName, &named) != 0 || S_ISREG(named.st_mode)) return 0;
  if (S_ISDIR(named.st_mode)) return EISDIR;
  // Without O_CREAT: only what is there is opened, and without O_TRUNC, nothing is changed
  // by the opening itself.
  const int fd = open(outputName, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;  // gone since: a new file, as for none
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  // A regular file put there since the look: never written in place, but replaced whole.
  if (S_ISREG(opened.st_mode)) {
    close(fd);
    return 0;
  }
  *descriptor = fd;
  return 0;
}

TemporaryFile::TemporaryFile(const char* outputName) : endingSignals_(EndingSignals()) {
  const char* slash = std::strrchr(outputName, '/');
  const std::size_t directoryLength =
      slash == nullptr ? 0 : static_cast<std::size_t>(slash - outputName) + 1;
  if (std::strlen(outputName) + 16 >= sizeof output_) {
    error_ = ENAMETOOLONG;
    return;
  }
  std::strcpy(output_, outputName);
  std::memcpy(directory_, outputName, directoryLength);
  directory_[directoryLength] = '\0';
  if (directoryLength == 0) std::strcpy(directory_, ".");

  const EndingSignalsBlocked blocked(endingSignals_);
  InstallHandlers();
  fd_ = open(directory_, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // Without O_TMPFILE in the kernel (EISDIR) or the file system (EOPNOTSUPP), a named
  // file serves.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    fd_ = UnderFreshName(CreateNewFile);
  }
  if (fd_ < 0) error_ = errno;
}

TemporaryFile::TemporaryFile(const char* outputName, int destination)
    : endingSignals_(EndingSignals()), destination_(destination) {
  std::snprintf(output_, sizeof output_, "%s", outputName);
  // Unnamed from its creation to its end: nothing for a signal to remove.
  fd_ = memfd_create("lumivane-result", MFD_CLOEXEC);
  if (fd_ < 0) error_ = errno;
}

TemporaryFile::~TemporaryFile() {
  const EndingSignalsBlocked blocked(endingSignals_);
  if (fd_ >= 0) close(fd_);
  Drop();
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (installed_[signalNumber]) sigaction(signalNumber, &previous_[signalNumber], nullptr);
  }
}

int TemporaryFile::ReplaceOutput() {
  if (destination_ >= 0) return CopyToDestination();
  if (fsync(fd_) != 0) return errno;
  if (name_[0] == '\0') {
    const int error = GiveName();
    if (error != 0) return error;
  }
  {
    const EndingSignalsBlocked blocked(endingSignals_);
    // A device or FIFO that has taken the name since the run looked at it stays: the save
    // replaces only a regular file, or nothing.
    struct stat now {};
    if (stat(output_, &now) == 0 && !S_ISREG(now.st_mode)) {
      return S_ISDIR(now.st_mode) ? EISDIR : EEXIST;
    }
    if (std::rename(name_, output_) != 0) return errno;
    Forget();
  }
  // Makes the rename itself durable; a directory that cannot be synced costs nothing else.
  const int directory = open(directory_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return 0;
}

int TemporaryFile::CopyToDestination() {
  // Read and write rather than sendfile, which refuses a destination opened for appending.
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    offset += got;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(destination_, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
  }
}

void TemporaryFile::InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndEnd;
  sigfillset(&action.sa_mask);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (sigismember(&endingSignals_, signalNumber) != 1) continue;
    if (sigaction(signalNumber, nullptr, &previous_[signalNumber]) != 0) continue;
    if (previous_[signalNumber].sa_handler != SIG_DFL ||
        (previous_[signalNumber].sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    installed_[signalNumber] = sigaction(signalNumber, &action, nullptr) == 0;
  }
}

template <typename Make>
int TemporaryFile::UnderFreshName(Make make) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* slash = std::strrchr(output_, '/');
  const std::size_t directoryLength =
      slash == nullptr ? 0 : static_cast<std::size_t>(slash - output_) + 1;
  // The output's own name, cut where the temporary name, a dot before it and a dot and 8
  // letters after, would be longer than a name may be: an output name near that length is
  // still saved. Cut before a byte that continues a UTF-8 character, not inside it.
  const char* base = output_ + directoryLength;
  std::size_t baseLength = std::strlen(base);
  constexpr std::size_t kLongestBase = NAME_MAX - 10;
  if (baseLength > kLongestBase) {
    baseLength = kLongestBase;
    while (baseLength > 0 && (static_cast<unsigned char>(base[baseLength]) & 0xC0) == 0x80) {
      --baseLength;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // Without the system's randomness the name is still unique enough: EEXIST decides.
      for (unsigned char& byte : random) {
        byte = static_cast<unsigned char>(getpid() + attempt * 7 + byte);
      }
    }
    char suffix[sizeof random + 1] = {};
    for (std::size_t i = 0; i < sizeof random; ++i) {
      suffix[i] = kLetters[random[i] % (sizeof kLetters - 1)];
    }
    std::snprintf(name_, sizeof name_, "%.*s.%.*s.%s", static_cast<int>(directoryLength), output_,
                  static_cast<int>(baseLength), base, suffix);
    const int result = make(static_cast<const char*>(name_));
    if (result >= 0) {
      std::memcpy(temporaryPath, name_, sizeof name_);
      temporaryNamed = 1;
      return result;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  name_[0] = '\0';
  errno = error;
  return -1;
}

int TemporaryFile::GiveName() {
  {
    const EndingSignalsBlocked blocked(endingSignals_);
    char viaProc[64];
    std::snprintf(viaProc, sizeof viaProc, "/proc/self/fd/%d", fd_);
    const int linked = UnderFreshName([this, &viaProc](const char* name) {
      if (linkat(fd_, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
      if (errno == EEXIST) return -1;
      return linkat(AT_FDCWD, viaProc, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
    });
    if (linked == 0) return 0;
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) return errno;
  const int source = fd_;
  {
    const EndingSignalsBlocked blocked(endingSignals_);
    const int copy = UnderFreshName(CreateNewFile);
    if (copy < 0) return errno;
    fd_ = copy;
  }
  off_t offset = 0;
  int error = 0;
  while (error == 0 && offset < info.st_size) {
    const ssize_t sent =
        sendfile(fd_, source, &offset, static_cast<std::size_t>(info.st_size - offset));
    if (sent < 0 && errno != EINTR) {
      error = errno;
    } else if (sent == 0) {
      error = EIO;  // the file shrank under us
    }
  }
  close(source);
  if (error == 0 && fsync(fd_) != 0) error = errno;
  return error;
}

void TemporaryFile::Forget() {
  temporaryNamed = 0;
  name_[0] = '\0';
}

void TemporaryFile::Drop() {
  if (name_[0] != '\0') unlink(name_);
  Forget();
}
