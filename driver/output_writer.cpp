#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"

namespace {

// The file being written, through a descriptor of its own, and the first error any write,
// seek or the final flush met: FreeImage's encoders do not check what their writes return,
// so the handle keeps the score itself.
class OutputStream {
 public:
  explicit OutputStream(int fd) {
    const int copy = dup(fd);
    if (copy >= 0) file_ = fdopen(copy, "w+b");
    if (file_ == nullptr) {
      error_ = errno;
      if (copy >= 0) close(copy);
    }
  }
  ~OutputStream() { Close(); }
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  bool opened() const { return file_ != nullptr; }

  // Flushes and closes the stream; returns the first error met, or 0.
  int Close() {
    if (file_ == nullptr) return error_;
    if (std::fflush(file_) != 0) Note(errno);
    if (std::fclose(file_) != 0) Note(errno);
    file_ = nullptr;
    return error_;
  }

  static unsigned DLL_CALLCONV Read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    return static_cast<unsigned>(std::fread(buffer, size, count, Of(handle).file_));
  }

  static unsigned DLL_CALLCONV Write(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    OutputStream& stream = Of(handle);
    errno = 0;
    const std::size_t written = std::fwrite(buffer, size, count, stream.file_);
    if (written != count) stream.Note(errno);
    return static_cast<unsigned>(written);
  }

  static int DLL_CALLCONV Seek(fi_handle handle, long offset, int origin) {
    OutputStream& stream = Of(handle);
    const int result = std::fseek(stream.file_, offset, origin);
    if (result != 0) stream.Note(errno);
    return result;
  }

  static long DLL_CALLCONV Tell(fi_handle handle) { return std::ftell(Of(handle).file_); }

 private:
  static OutputStream& Of(fi_handle handle) { return *static_cast<OutputStream*>(handle); }
  void Note(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }

  FILE* file_ = nullptr;
  int error_ = 0;
};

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
// among them only matters where it is not ignored, as the tool ignores it so that a write
// past the file-size limit fails with EFBIG instead; SIGPIPE still ends the process, as it
// would have, but without leaving the file behind.
sigset_t EndingSignals() {
  static const int kSignals[] = {
      SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
      SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ,
      SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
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

// The file a save writes, from its creation until it replaces the output or is dropped.
// Where the file system offers it (ext4, tmpfs, xfs, btrfs, ...) it is an unnamed file in
// the output's directory, named only once complete, so that not even SIGKILL or a power
// cut during the write leaves anything behind. Elsewhere it is a new file beside the
// output. Whenever it has a name, the destructor and every signal that ends the process
// remove it.
class TemporaryFile {
 public:
  explicit TemporaryFile(const char* outputName) : endingSignals_(EndingSignals()) {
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

  ~TemporaryFile() {
    const EndingSignalsBlocked blocked(endingSignals_);
    if (fd_ >= 0) close(fd_);
    Drop();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      if (installed_[signalNumber]) sigaction(signalNumber, &previous_[signalNumber], nullptr);
    }
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // The file, open for reading and writing; -1 when it could not be created.
  int descriptor() const { return fd_; }
  // Why it could not be created (an errno value).
  int error() const { return error_; }

  // With every byte written: puts the file on the disk, gives it a name if it has none
  // and renames it over the output, durably. Returns 0, or the errno value of the step
  // that failed, the output then left as it was.
  int ReplaceOutput() {
    if (fsync(fd_) != 0) return errno;
    if (name_[0] == '\0') {
      const int error = GiveName();
      if (error != 0) return error;
    }
    {
      const EndingSignalsBlocked blocked(endingSignals_);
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

 private:
  // Handles the ending signals still at their default action; one the caller chose to
  // ignore (nohup) stays ignored, and a handler of the caller's (a sanitizer's) stays.
  void InstallHandlers() {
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

  // Calls make with new names beside the output, each unique to this run with high
  // probability, until one is not taken; the name that served becomes the file's, to be
  // removed by a signal. Returns what make returned: not negative, or -1 with errno set.
  // Called with the ending signals blocked.
  template <typename Make>
  int UnderFreshName(Make make) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const char* slash = std::strrchr(output_, '/');
    const std::size_t directoryLength =
        slash == nullptr ? 0 : static_cast<std::size_t>(slash - output_) + 1;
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
      std::snprintf(name_, sizeof name_, "%.*s.%s.%s", static_cast<int>(directoryLength), output_,
                    output_ + directoryLength, suffix);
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

  // Links the unnamed file to a temporary name: through the descriptor itself, which older
  // kernels allow only with CAP_DAC_READ_SEARCH; else through /proc; else, where neither
  // is allowed (no /proc in a confined process), by copying it into a new named file.
  int GiveName() {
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

  // The name is gone, by rename or unlink: nothing for a signal to remove any more.
  void Forget() {
    temporaryNamed = 0;
    name_[0] = '\0';
  }

  void Drop() {
    if (name_[0] != '\0') unlink(name_);
    Forget();
  }

  const sigset_t endingSignals_;
  char output_[PATH_MAX] = {};
  char directory_[PATH_MAX] = {};
  char name_[PATH_MAX] = {};
  int fd_ = -1;
  int error_ = 0;
  struct sigaction previous_[NSIG] {};
  bool installed_[NSIG] = {};
};

// Reads the written file's first directory back through libtiff: the picture's size and
// depth, and strips that each hold bytes and lie inside the file. An encoder that failed
// without a word leaves a directory whose strips are empty.
bool WrittenFileHolds(FIBITMAP* picture, int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  // libtiff reads the header from where the descriptor stands, and closes it at the end.
  const int copy = dup(fd);
  if (copy < 0) return false;
  if (lseek(copy, 0, SEEK_SET) != 0) {
    close(copy);
    return false;
  }
  // 'm': read, not mapped, so that the check costs no address space of its own.
  TIFF* tiff = TIFFFdOpen(copy, kOutputName, "rm");
  if (tiff == nullptr) {
    close(copy);
    return false;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t samplesPerPixel = 0;
  bool holds = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
               TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1 &&
               TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample) == 1 &&
               TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel) == 1 &&
               width == FreeImage_GetWidth(picture) && height == FreeImage_GetHeight(picture) &&
               bitsPerSample == FreeImage_GetBPP(picture) && samplesPerPixel == 1;
  const std::uint32_t strips = holds ? TIFFNumberOfStrips(tiff) : 0;
  holds = holds && strips > 0;
  for (std::uint32_t strip = 0; holds && strip < strips; ++strip) {
    int failed = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, strip, &failed);
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(tiff, strip, &failed);
    holds = failed == 0 && count > 0 && offset <= fileSize && count <= fileSize - offset;
  }
  TIFFClose(tiff);
  return holds;
}

bool SaveFailed(const char* outputName, const char* cause, const char* detail = "") {
  if (detail[0] != '\0') {
    std::fprintf(stderr, "lumivane: cannot save %s: %s (%s)\n", outputName, cause, detail);
  } else {
    std::fprintf(stderr, "lumivane: cannot save %s: %s\n", outputName, cause);
  }
  return false;
}

}  // namespace

bool SaveOutputImage(FIBITMAP* picture, const char* outputName) {
  TemporaryFile file(outputName);
  if (file.descriptor() < 0) return SaveFailed(outputName, std::strerror(file.error()));

  const TiffReportsRecorded tiffReports;
  OutputStream stream(file.descriptor());
  if (!stream.opened()) return SaveFailed(outputName, std::strerror(stream.Close()));
  FreeImageIO io{OutputStream::Read, OutputStream::Write, OutputStream::Seek, OutputStream::Tell};
  const bool encoded = FreeImage_SaveToHandle(FIF_TIFF, picture, &io, &stream, 0) != FALSE;
  const int writeError = stream.Close();
  if (writeError != 0) return SaveFailed(outputName, std::strerror(writeError));
  if (!encoded || tiffReports.errors() != 0) {
    return SaveFailed(outputName, "the encoder failed", tiffReports.firstError());
  }
  if (!WrittenFileHolds(picture, file.descriptor())) {
    return SaveFailed(outputName, "the written file does not hold the picture", tiffReports.firstError());
  }

  const int error = file.ReplaceOutput();
  if (error != 0) return SaveFailed(outputName, std::strerror(error));
  return true;
}
