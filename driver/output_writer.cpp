#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/page_output.h"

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
  // The first error met so far, or 0.
  int error() const { return error_; }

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

  static unsigned DLL_CALLCONV Write(void* buffer, unsigned size, unsigned count,
                                     fi_handle handle) {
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

  // The file's length, what is still buffered included; -1 on failure.
  static long Size(fi_handle handle) {
    OutputStream& stream = Of(handle);
    struct stat info {};
    if (std::fflush(stream.file_) != 0 || fstat(fileno(stream.file_), &info) != 0) {
      stream.Note(errno);
      return -1;
    }
    return static_cast<long>(info.st_size);
  }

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

// What a directory of the written file must show of the page it holds.
struct PageShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitsPerSample = 0;
};

PageShape ShapeOf(FIBITMAP* picture) {
  return {FreeImage_GetWidth(picture), FreeImage_GetHeight(picture),
          static_cast<std::uint16_t>(FreeImage_GetBPP(picture))};
}

// Reads the written file's directories back through libtiff: one for each page and no
// more, each with the page's size and depth, and strips that each hold bytes and lie inside
// the file. An encoder that failed without a word leaves a directory whose strips are empty.
bool WrittenFileHolds(const std::vector<PageShape>& pages, int fd) {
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
  bool holds = !pages.empty();
  for (std::size_t page = 0; holds && page < pages.size(); ++page) {
    if (page > 0 && TIFFReadDirectory(tiff) != 1) {
      holds = false;
      break;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint16_t samplesPerPixel = 0;
    holds = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1 &&
            TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample) == 1 &&
            TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel) == 1 &&
            width == pages[page].width && height == pages[page].height &&
            bitsPerSample == pages[page].bitsPerSample && samplesPerPixel == 1;
    const std::uint32_t strips = holds ? TIFFNumberOfStrips(tiff) : 0;
    holds = holds && strips > 0;
    for (std::uint32_t strip = 0; holds && strip < strips; ++strip) {
      int failed = 0;
      const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, strip, &failed);
      const std::uint64_t count = TIFFGetStrileByteCountWithErr(tiff, strip, &failed);
      holds = failed == 0 && count > 0 && offset <= fileSize && count <= fileSize - offset;
    }
  }
  holds = holds && TIFFReadDirectory(tiff) == 0;
  TIFFClose(tiff);
  return holds;
}

bool SaveFailed(const char* outputName, const char* cause, const char* detail = "") {
  if (detail[0] != '\0') {
    ReportError("cannot save %s: %s (%s)", outputName, cause, detail);
  } else {
    ReportError("cannot save %s: %s", outputName, cause);
  }
  return false;
}

// libtiff's view of an OutputStream, for a result of several pages.
tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) > UINT_MAX) return -1;
  return OutputStream::Read(buffer, 1, static_cast<unsigned>(size), handle);
}
tmsize_t TiffWrite(thandle_t handle, void* buffer, tmsize_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) > UINT_MAX) return -1;
  return OutputStream::Write(buffer, 1, static_cast<unsigned>(size), handle);
}
toff_t TiffSeek(thandle_t handle, toff_t offset, int origin) {
  if (offset > static_cast<toff_t>(LONG_MAX)) return static_cast<toff_t>(-1);
  if (OutputStream::Seek(handle, static_cast<long>(offset), origin) != 0) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(OutputStream::Tell(handle));
}
int TiffClose(thandle_t) { return 0; }  // the stream is closed, and checked, by its owner
toff_t TiffSize(thandle_t handle) { return static_cast<toff_t>(OutputStream::Size(handle)); }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Dots per metre as FreeImage writes them into a TIFF: whole dots per inch.
double DotsPerInch(unsigned dotsPerMetre) { return std::floor(0.5 + 0.0254 * dotsPerMetre); }

// Writes page number index of count as the next directory, with the fields and encoding
// that FreeImage gives a one-bit page with a black-and-white palette. Returns false when
// libtiff refused a step (libtiff's own report says why).
bool WriteTiffPage(TIFF* tiff, FIBITMAP* page, int index, int count) {
  const std::uint32_t width = FreeImage_GetWidth(page);
  const std::uint32_t height = FreeImage_GetHeight(page);
  const bool fields =
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, static_cast<std::uint32_t>(FILETYPE_PAGE)) == 1 &&
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) == 1 &&
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) == 1 &&
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) == 1 &&
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
      TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1 &&
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) == 1 &&
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
      TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == 1 &&
      TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height) == 1 &&
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) == 1 &&
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, DotsPerInch(FreeImage_GetDotsPerMeterX(page))) == 1 &&
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, DotsPerInch(FreeImage_GetDotsPerMeterY(page))) == 1 &&
      // Page numbers are 16 bits: a longer document is left unnumbered.
      (count > 0xFFFF || TIFFSetField(tiff, TIFFTAG_PAGENUMBER, index, count) == 1);
  if (!fields) return false;
  // FreeImage keeps the bottom row first; a TIFF begins with the top one.
  for (std::uint32_t row = 0; row < height; ++row) {
    if (TIFFWriteScanline(tiff, FreeImage_GetScanLine(page, static_cast<int>(height - 1 - row)),
                          row, 0) < 0) {
      return false;
    }
  }
  return TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

struct PageOutput::Writer {
  Writer(const char* outputName, int pages) : name(outputName), count(pages), file(outputName) {}

  bool Fail(const char* cause, const char* detail = "") {
    failed = true;
    return SaveFailed(name.c_str(), cause, detail);
  }

  // One page: FreeImage's own encoder, through the checked handle.
  bool AddOnly(FIBITMAP* page) {
    const TiffReportsRecorded tiffReports;
    OutputStream single(file.descriptor());
    if (!single.opened()) return Fail(std::strerror(single.Close()));
    FreeImageIO io{OutputStream::Read, OutputStream::Write, OutputStream::Seek, OutputStream::Tell};
    const bool encoded = FreeImage_SaveToHandle(FIF_TIFF, page, &io, &single, 0) != FALSE;
    const int writeError = single.Close();
    if (writeError != 0) return Fail(std::strerror(writeError));
    if (!encoded || tiffReports.errors() != 0) {
      return Fail("the encoder failed", tiffReports.firstError());
    }
    return true;
  }

  // The next of several pages: a directory of its own, written through libtiff.
  bool AddNext(FIBITMAP* page) {
    const TiffReportsRecorded tiffReports;
    if (!tiff) {
      stream = std::make_unique<OutputStream>(file.descriptor());
      if (!stream->opened()) return Fail(std::strerror(stream->Close()));
      tiff.reset(TIFFClientOpen(name.c_str(), "w", stream.get(), TiffRead, TiffWrite, TiffSeek,
                                TiffClose, TiffSize, TiffMap, TiffUnmap));
      if (!tiff) return Fail("the encoder failed", tiffReports.firstError());
    }
    const bool encoded = WriteTiffPage(tiff.get(), page, static_cast<int>(written.size()), count);
    if (stream->error() != 0) return Fail(std::strerror(stream->error()));
    if (!encoded || tiffReports.errors() != 0) {
      return Fail("the encoder failed", tiffReports.firstError());
    }
    return true;
  }

  // Ends the file of several pages: libtiff's buffers, then the stream's.
  bool Finish() {
    if (!tiff) return true;
    const TiffReportsRecorded tiffReports;
    const bool flushed = TIFFFlush(tiff.get()) == 1;
    tiff.reset();
    const int writeError = stream->Close();
    if (writeError != 0) return Fail(std::strerror(writeError));
    if (!flushed || tiffReports.errors() != 0) {
      return Fail("the encoder failed", tiffReports.firstError());
    }
    return true;
  }

  const std::string name;
  const int count;
  TemporaryFile file;
  std::unique_ptr<OutputStream> stream;
  std::unique_ptr<TIFF, TiffCloser> tiff;  // closed before the stream it writes to
  std::vector<PageShape> written;
  bool failed = false;
};

PageOutput::PageOutput(const char* outputName, int pageCount)
    : outputName_(outputName), writer_(new (std::nothrow) Writer(outputName, pageCount)) {}

PageOutput::~PageOutput() = default;

bool PageOutput::Add(FIBITMAP* page) {
  if (!writer_) return SaveFailed(outputName_, std::strerror(ENOMEM));
  Writer& writer = *writer_;
  if (writer.failed) return false;
  if (writer.file.descriptor() < 0) return writer.Fail(std::strerror(writer.file.error()));
  if (static_cast<int>(writer.written.size()) >= writer.count) {
    return writer.Fail("more pages than the result was made for");
  }
  // A shape for each page, for the check at the end: room for all of them from the start.
  if (writer.written.capacity() == 0) {
    try {
      writer.written.reserve(static_cast<std::size_t>(writer.count));
    } catch (const std::bad_alloc&) {
      return writer.Fail(std::strerror(ENOMEM));
    }
  }
  if (!(writer.count == 1 ? writer.AddOnly(page) : writer.AddNext(page))) return false;
  writer.written.push_back(ShapeOf(page));
  return true;
}

bool PageOutput::Commit() {
  if (!writer_) return SaveFailed(outputName_, std::strerror(ENOMEM));
  Writer& writer = *writer_;
  if (writer.failed) return false;
  if (writer.file.descriptor() < 0) return writer.Fail(std::strerror(writer.file.error()));
  if (static_cast<int>(writer.written.size()) != writer.count) {
    return writer.Fail("not every page was written");
  }
  if (!writer.Finish()) return false;
  {
    const TiffReportsRecorded tiffReports;
    if (!WrittenFileHolds(writer.written, writer.file.descriptor())) {
      return writer.Fail("the written file does not hold the picture", tiffReports.firstError());
    }
  }
  const int error = writer.file.ReplaceOutput();
  if (error != 0) return writer.Fail(std::strerror(error));
  writer.failed = true;  // committed: nothing more to add
  return true;
}

bool SaveOutputImage(FIBITMAP* picture, const char* outputName) {
  PageOutput output(outputName, 1);
  return output.Add(picture) && output.Commit();
}
