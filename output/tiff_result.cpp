#include "output/tiff_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binarization/sauvola/sauvola_kernel.h"
#include "imaging/diagnostics.h"
#include "imaging/library_messages.h"
#include "output/g4_strip.h"
#include "output/replacement.h"
#include "system/processors.h"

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
bool WrittenFileHolds(const std::vector<PageShape>& pages, int fd, const char* name) {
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
  TIFF* tiff = TIFFFdOpen(copy, name, "rm");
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

// Row y of page counted from the top, as G4Picture reads them: FreeImage keeps the bottom
// row first.
const std::uint8_t* TopDownRow(const void* page, std::uint32_t y) {
  auto* picture = static_cast<FIBITMAP*>(const_cast<void*>(page));
  return FreeImage_GetScanLine(picture, static_cast<int>(FreeImage_GetHeight(picture) - 1 - y));
}

// Writes page number index of count as the next directory, with the fields and encoding
// that FreeImage gives a one-bit page with a black-and-white palette; a page that is the
// only one is written as FreeImage writes it, byte for byte, unmarked as a page. Its strip
// is the one encoded (when not null) told of, or else encoded in up to pieces pieces at once
// (EncodeG4Strip), or, where that fails, row by
// row here, so that libtiff's reports of the failure are the caller's. Returns false when
// libtiff refused a step (libtiff's own report says why).
bool WriteTiffPage(TIFF* tiff, FIBITMAP* page, int index, int count, int pieces,
                   G4StripOfBands* encoded) {
  const std::uint32_t width = FreeImage_GetWidth(page);
  const std::uint32_t height = FreeImage_GetHeight(page);
  const bool only = count == 1;
  const bool fields =
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE,
                   static_cast<std::uint32_t>(only ? 0 : FILETYPE_PAGE)) == 1 &&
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
      (only || count > 0xFFFF || TIFFSetField(tiff, TIFFTAG_PAGENUMBER, index, count) == 1);
  if (!fields) return false;
  std::vector<std::uint8_t> strip;
  const G4Picture picture{width, height, TopDownRow, page};
  if ((encoded != nullptr && encoded->Join(width, height, &strip)) ||
      EncodeG4Strip(picture, pieces, &strip)) {
    if (TIFFWriteRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0) {
      return false;
    }
  } else {
    for (std::uint32_t row = 0; row < height; ++row) {
      if (TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(TopDownRow(page, row)), row, 0) < 0) {
        return false;
      }
    }
  }
  return TIFFWriteDirectory(tiff) == 1;
}

}  // namespace

struct PageOutput::Writer {
  Writer(const char* outputName, int pages, int destination, int threadCount)
      : name(outputName),
        count(pages),
        threads(threadCount),
        file(destination >= 0 ? TemporaryFile(outputName, destination)
                              : TemporaryFile(outputName)) {}

  bool Fail(const char* cause, const char* detail = "") {
    failed = true;
    return SaveFailed(name.c_str(), cause, detail);
  }

  // The next page: a directory of its own, written through libtiff, its strip encoded on
  // as many threads as pay for a binarizer on the page.
  bool AddNext(FIBITMAP* page, G4StripOfBands* bands) {
    const TiffReportsRecorded tiffReports;
    if (!tiff) {
      stream = std::make_unique<OutputStream>(file.descriptor());
      if (!stream->opened()) return Fail(std::strerror(stream->Close()));
      tiff.reset(TIFFClientOpen(name.c_str(), "w", stream.get(), TiffRead, TiffWrite, TiffSeek,
                                TiffClose, TiffSize, TiffMap, TiffUnmap));
      if (!tiff) return Fail("the encoder failed", tiffReports.firstError());
    }
    const int pieces = ThreadsFor(FreeImage_GetWidth(page), FreeImage_GetHeight(page), threads,
                                  UsableProcessors());
    const bool encoded =
        WriteTiffPage(tiff.get(), page, static_cast<int>(written.size()), count, pieces, bands);
    if (stream->error() != 0) return Fail(std::strerror(stream->error()));
    if (!encoded || tiffReports.errors() != 0) {
      return Fail("the encoder failed", tiffReports.firstError());
    }
    return true;
  }

  // Ends the file: libtiff's buffers, then the stream's.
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
  const int threads;
  TemporaryFile file;
  std::unique_ptr<OutputStream> stream;
  std::unique_ptr<TIFF, TiffCloser> tiff;  // closed before the stream it writes to
  std::vector<PageShape> written;
  bool failed = false;
};

PageOutput::PageOutput(const char* outputName, int pageCount, int destination, int threads)
    : outputName_(outputName),
      writer_(new (std::nothrow) Writer(outputName, pageCount, destination, std::max(threads, 0))) {
}

PageOutput::~PageOutput() = default;

bool PageOutput::Add(FIBITMAP* page) { return Add(page, nullptr); }

bool PageOutput::Add(FIBITMAP* page, G4StripOfBands* encoded) {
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
  if (!writer.AddNext(page, encoded)) return false;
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
    if (!WrittenFileHolds(writer.written, writer.file.descriptor(), writer.name.c_str())) {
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
