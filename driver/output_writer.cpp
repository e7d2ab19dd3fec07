#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/driver.h"

namespace {

// The file being written, and the first error any write met: FreeImage's encoders do not
// check what their writes return, so the handle keeps the score itself.
struct OutputStream {
  FILE* file = nullptr;
  int error = 0;
};

unsigned DLL_CALLCONV ReadOutput(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* stream = static_cast<OutputStream*>(handle);
  return static_cast<unsigned>(std::fread(buffer, size, count, stream->file));
}

unsigned DLL_CALLCONV WriteOutput(void* buffer, unsigned size, unsigned count,
                                  fi_handle handle) {
  auto* stream = static_cast<OutputStream*>(handle);
  errno = 0;
  const std::size_t written = std::fwrite(buffer, size, count, stream->file);
  if (written != count && stream->error == 0) stream->error = errno != 0 ? errno : EIO;
  return static_cast<unsigned>(written);
}

int DLL_CALLCONV SeekOutput(fi_handle handle, long offset, int origin) {
  auto* stream = static_cast<OutputStream*>(handle);
  const int result = std::fseek(stream->file, offset, origin);
  if (result != 0 && stream->error == 0) stream->error = errno != 0 ? errno : EIO;
  return result;
}

long DLL_CALLCONV TellOutput(fi_handle handle) {
  return std::ftell(static_cast<OutputStream*>(handle)->file);
}

// Creates a new file beside outputName that nobody else has, with the permissions that the
// umask gives a new file. Returns its descriptor, or -1 with errno set.
int CreateTemporaryFile(const std::string& outputName, std::string& temporaryName) {
  const std::string::size_type slash = outputName.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string() : outputName.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? outputName : outputName.substr(slash + 1);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // Without the system's randomness the name is still unique enough: O_EXCL decides.
      for (unsigned char& byte : random) byte = static_cast<unsigned char>(getpid() + attempt * 7 + byte);
    }
    std::string suffix;
    for (unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
    temporaryName = directory + "." + base + "." + suffix;
    const int fd = open(temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A signal that ends the run while the temporary file exists removes it first: an
// interrupted save leaves the directory as it was.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t temporaryArmed = 0;
char temporaryPath[PATH_MAX];

extern "C" void RemoveTemporaryAndEnd(int signalNumber) {
  if (temporaryArmed != 0) unlink(temporaryPath);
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

// While alive, the ending signals remove the temporary file; holds them off while it
// changes hands so that none slips between the file's creation and the handler.
class TemporaryFileGuard {
 public:
  TemporaryFileGuard() {
    sigemptyset(&endingSignals_);
    for (int signalNumber : kEndingSignals) sigaddset(&endingSignals_, signalNumber);
    sigprocmask(SIG_BLOCK, &endingSignals_, &previousMask_);
  }

  // Called with the file created and the signals still blocked.
  void Arm(const std::string& name) {
    if (!name.empty() && name.size() < sizeof temporaryPath) {
      std::memcpy(temporaryPath, name.c_str(), name.size() + 1);
      temporaryArmed = 1;
    }
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndEnd;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      sigaction(kEndingSignals[i], nullptr, &previous_[i]);
      // A signal the caller chose to ignore (nohup) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
      installed_[i] = previous_[i].sa_handler != SIG_IGN;
    }
    sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    armed_ = true;
  }

  ~TemporaryFileGuard() {
    sigprocmask(SIG_BLOCK, &endingSignals_, nullptr);
    temporaryArmed = 0;
    if (armed_) {
      for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
      }
    }
    sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
  }

  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

 private:
  static constexpr std::size_t kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
  sigset_t endingSignals_{};
  sigset_t previousMask_{};
  struct sigaction previous_[kSignalCount] {};
  bool installed_[kSignalCount] = {};
  bool armed_ = false;
};

void ReportSaveFailure(const char* outputName, const char* cause) {
  std::fprintf(stderr, "lumivane: cannot save %s: %s\n", outputName, cause);
}

// Makes the rename itself durable; a directory that cannot be synced costs nothing else.
void SyncDirectoryOf(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool SaveOutputImage(FIBITMAP* picture, FREE_IMAGE_FORMAT format, const char* outputName) {
  std::string temporaryName;
  TemporaryFileGuard guard;
  const int fd = CreateTemporaryFile(outputName, temporaryName);
  if (fd < 0) {
    const int error = errno;
    guard.Arm("");
    ReportSaveFailure(outputName, std::strerror(error));
    return false;
  }
  guard.Arm(temporaryName);
  OutputStream stream;
  stream.file = fdopen(fd, "w+b");
  if (stream.file == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temporaryName.c_str());
    ReportSaveFailure(outputName, std::strerror(error));
    return false;
  }

  FreeImageIO io{ReadOutput, WriteOutput, SeekOutput, TellOutput};
  const bool encoded = FreeImage_SaveToHandle(format, picture, &io, &stream, 0) != FALSE;
  // Every byte must have reached the file, then the disk, before the old file is replaced.
  if (stream.error == 0 && std::fflush(stream.file) != 0) stream.error = errno;
  if (stream.error == 0 && fsync(fd) != 0) stream.error = errno;
  if (std::fclose(stream.file) != 0 && stream.error == 0) stream.error = errno;

  int error = stream.error;
  if (error == 0 && encoded && std::rename(temporaryName.c_str(), outputName) != 0) {
    error = errno;
  }
  if (error != 0 || !encoded) {
    unlink(temporaryName.c_str());
    ReportSaveFailure(outputName, error != 0 ? std::strerror(error) : "the encoder failed");
    return false;
  }
  SyncDirectoryOf(outputName);
  return true;
}
