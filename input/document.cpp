#include "input/document.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "imaging/diagnostics.h"
#include "imaging/library_messages.h"
#include "system/machine.h"

namespace {

unsigned DLL_CALLCONV ReadInput(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(static_cast<InputFile*>(handle)->Read(buffer, size, count));
}

unsigned DLL_CALLCONV WriteNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV SeekInput(fi_handle handle, long offset, int origin) {
  return static_cast<InputFile*>(handle)->Seek(offset, origin);
}

long DLL_CALLCONV TellInput(fi_handle handle) { return static_cast<InputFile*>(handle)->Tell(); }

FreeImageIO kInputIO = {ReadInput, WriteNothing, SeekInput, TellInput};

void ReportUnreadableFormat(const char* path, FREE_IMAGE_FORMAT format) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  ReportError("%s: %s pictures cannot be read", path, name != nullptr ? name : "such");
}

// Each look at the input starts from its first byte, as a fresh open of the file would.
FREE_IMAGE_FORMAT DetectFormat(InputFile& input) {
  input.Seek(0, SEEK_SET);
  return FreeImage_GetFileTypeFromHandle(&kInputIO, &input, 0);
}

FIBITMAP* Decode(FREE_IMAGE_FORMAT format, InputFile& input, int flags) {
  input.Seek(0, SEEK_SET);
  return FreeImage_LoadFromHandle(format, &kInputIO, &input, flags);
}

// What the header claims, where the format can be read header first; false otherwise, or
// when the header cannot be read so (the full load will report what is wrong).
bool ReadClaim(FREE_IMAGE_FORMAT format, InputFile& input, int flags, unsigned* width,
               unsigned* height, unsigned* bitsPerPixel) {
  if (!FreeImage_FIFSupportsNoPixels(format)) return false;
  FIBITMAP* header = nullptr;
  {
    const LibraryMessagesMuted muted;
    header = Decode(format, input, flags | FIF_LOAD_NOPIXELS);
  }
  if (header == nullptr) return false;
  *width = FreeImage_GetWidth(header);
  *height = FreeImage_GetHeight(header);
  *bitsPerPixel = FreeImage_GetBPP(header);
  FreeImage_Unload(header);
  return true;
}

bool FitsInMemory(double bytes) {
  const double available = MemoryAvailableBytes();
  return available == 0 || bytes <= available;
}

// Any claim up to this many bytes is believed, whatever the input's size; beyond it, no
// more bytes than real pictures unpack from each byte of input: a blank one-bit page of
// 40000 by 40000 pixels in CCITT G4 unpacks 19,500, deflate (PNG) at most 1,032.
constexpr double kBelievedClaimBytes = 256.0 * 1048576;
constexpr double kMostClaimedBytesPerInputByte = 20000;

bool FitsInInput(double bytes, std::uint64_t inputBytes) {
  return bytes <= kBelievedClaimBytes ||
         bytes <= kMostClaimedBytesPerInputByte * static_cast<double>(inputBytes);
}

// "Not found" is what the load failure says whatever the cause; the file was there, and
// this line says so, with how its format was chosen and what the library said.
void ReportUndecodable(const char* path, FREE_IMAGE_FORMAT format, bool byName,
                       const char* libraryReport) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  if (name == nullptr) name = "such";
  const char* how = byName ? ", the format its name gives (its content is of no format the "
                             "library recognises)"
                           : ", the format of its content";
  if (*libraryReport == '\0') {
    ReportError("%s exists but could not be decoded as %s%s", path, name, how);
  } else {
    ReportError("%s exists but could not be decoded as %s%s: %s", path, name, how, libraryReport);
  }
}

}  // namespace

bool DecoderRanPastTheEnd(FREE_IMAGE_FORMAT format, std::size_t shortReads, std::size_t emptyReads,
                          const unsigned char* first, std::size_t firstLength) {
  switch (format) {
    case FIF_JPEG:
      return emptyReads > 0;
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
    case FIF_BMP:
      return shortReads > 0;
    case FIF_TARGA:
      // Run-length encoded pictures (types 9 to 11) are read ahead in blocks, and their
      // decoder tells what it misses; the uncompressed ones (1 to 3) row by row.
      return firstLength >= 3 && first[2] >= 1 && first[2] <= 3 && shortReads > 0;
    default:
      return false;
  }
}

double ClaimedPictureBytes(unsigned width, unsigned height, unsigned bitsPerPixel) {
  return std::ceil(static_cast<double>(width) * bitsPerPixel / 32.0) * 4.0 * height;
}

bool InputDocument::Open(LoadObserver* observer) {
  // The content decides; the name only when the content says nothing.
  format_ = DetectFormat(input_);
  const bool tiffContent = format_ == FIF_TIFF;
  formatByName_ = format_ == FIF_UNKNOWN;
  if (formatByName_) format_ = FreeImage_GetFIFFromFilename(path_);
  if (format_ == FIF_UNKNOWN) {
    char start[5] = {};
    input_.Seek(0, SEEK_SET);
    const std::size_t length = input_.Read(start, 1, sizeof start);
    ReportNoPictureFormat(path_, start, length);
    return false;
  }
  if (!FreeImage_FIFSupportsReading(format_)) {
    ReportUnreadableFormat(path_, format_);
    return false;
  }
  // A damaged or crafted header can claim a picture far larger than the file, and the
  // library allocates what it claims before it reads a pixel. Where the format can be read
  // header first, a claim that no memory here could hold, or that no input of this size
  // could hold, is refused before that.
  unsigned width = 0, height = 0, bitsPerPixel = 0;
  const bool claimed = ReadClaim(format_, input_, flags_, &width, &height, &bitsPerPixel);
  const double bytes = claimed ? ClaimedPictureBytes(width, height, bitsPerPixel) : 0;
  if (claimed && !FitsInMemory(bytes)) {
    if (observer != nullptr) observer->Claimed(width, height, bitsPerPixel);
    ReportError(
        "%s: a picture of %u by %u pixels would need %.0f MB, more memory than "
        "there is",
        path_, width, height, bytes / 1048576.0);
    return false;
  }
  if (claimed && !FitsInInput(bytes, input_.size())) {
    if (observer != nullptr) observer->Claimed(width, height, bitsPerPixel);
    ReportError(
        "%s: a picture of %u by %u pixels would need %.0f MB, more than %.0f bytes of "
        "input can hold",
        path_, width, height, bytes / 1048576.0, static_cast<double>(input_.size()));
    return false;
  }
  if (tiffContent) pages_.Count(&kInputIO, &input_, flags_);
  // The claim of a first page says nothing of the pages after it.
  if (claimed && pageCount() == 1 && observer != nullptr) {
    observer->Claimed(width, height, bitsPerPixel);
  }
  return true;
}

bool InputDocument::RanPastTheEnd() {
  const std::size_t shortReads = input_.shortReads();
  const std::size_t emptyReads = input_.emptyReads();
  unsigned char first[3] = {};
  input_.Seek(0, SEEK_SET);
  const std::size_t length = input_.Read(first, 1, sizeof first);
  return DecoderRanPastTheEnd(format_, shortReads, emptyReads, first, length);
}

FIBITMAP* InputDocument::DecodePicture() {
  if (format_ == FIF_TIFF && pages_.CutShort(0)) {
    ReportPictureNotFound(path_);
    ReportUndecodable(path_, format_, formatByName_, "the file ends inside the picture's data");
    return nullptr;
  }
  const LibraryReportKept report;
  input_.ForgetShortReads();
  FIBITMAP* picture = Decode(format_, input_, flags_);
  if (picture == nullptr) {
    ReportPictureNotFound(path_);
    ReportUndecodable(path_, format_, formatByName_, report.last());
  } else if (RanPastTheEnd()) {
    // What the library made of the rest of the page is no part of the picture.
    FreeImage_Unload(picture);
    picture = nullptr;
    ReportPictureNotFound(path_);
    ReportUndecodable(path_, format_, formatByName_, "the file ends inside the picture's data");
  }
  return picture;
}

namespace {

// How the raw pictures of cameras begin that the library tells by their first bytes, where
// those are not a TIFF's (which the library tells itself): Canon CRW, Fujifilm RAF, Minolta
// MRW, Olympus ORF, Panasonic and Leica RW2, Sigma X3F, and others that LibRaw names.
struct Signature {
  std::size_t at;
  const char* bytes;
  std::size_t length;
};
constexpr Signature kRawSignatures[] = {
    {0, "II\x1a\0\0\0HEAPCCDR", 14},
    {0, "FUJIFILM", 8},
    {0, "\0MRM", 4},
    {0, "IIRO", 4},
    {0, "IIRS", 4},
    {0, "MMOR", 4},
    {0, "IIU\0", 4},
    {0, "FOVb", 4},
    {0, "ARRI", 4},
    {0, "NOKIARAW", 8},
    {0, "IIII", 4},
    {0, "MMMM", 4},
};

}  // namespace

bool FirstBytesMayBeAPicture(const unsigned char* first, std::size_t size, const char* path) {
  if (FreeImage_GetFIFFromFilename(path) != FIF_UNKNOWN) return true;
  for (const Signature& signature : kRawSignatures) {
    if (size >= signature.at + signature.length &&
        std::memcmp(first + signature.at, signature.bytes, signature.length) == 0) {
      return true;
    }
  }
  if (size > static_cast<std::size_t>(INT32_MAX)) return true;
  // The library's own look at the content, as a load would look, but for raw pictures.
  FIMEMORY* memory =
      FreeImage_OpenMemory(const_cast<unsigned char*>(first), static_cast<DWORD>(size));
  if (memory == nullptr) return true;
  const int raw = FreeImage_IsPluginEnabled(FIF_RAW);
  if (raw == 1) FreeImage_SetPluginEnabled(FIF_RAW, FALSE);
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  {
    const LibraryMessagesMuted muted;
    format = FreeImage_GetFileTypeFromMemory(memory, static_cast<int>(size));
  }
  if (raw == 1) FreeImage_SetPluginEnabled(FIF_RAW, TRUE);
  FreeImage_CloseMemory(memory);
  return format != FIF_UNKNOWN;
}

void ReportNoPictureFormat(const char* path, const void* start, std::size_t length) {
  if (length < 5 || std::memcmp(start, "%PDF-", 5) != 0) {
    ReportError("%s: not a picture format that can be read", path);
    return;
  }
  const std::string word = InputWord(path);
  ReportError(
      "%s: a PDF document, not a picture format that can be read: extract its pages as "
      "pictures first, for example with pdftoppm -gray -r 300 %s page (poppler-utils), "
      "which writes page-1.pgm and on",
      path, word.c_str());
}

void ReportPictureNotFound(const char* path) { std::printf("File \"%s\" not found.\n", path); }

void ReportInputOpeningFailure(const char* path, InputOpening opening, int error) {
  switch (opening) {
    case InputOpening::kOpened:
      return;
    case InputOpening::kDirectory:
      ReportError("cannot open %s: %s", path, std::strerror(EISDIR));
      return;
    case InputOpening::kCannotRead:
      ReportError("cannot read %s: %s", path, std::strerror(error));
      return;
    case InputOpening::kTooLarge:
      ReportError(
          "cannot read %s: it gives more than %zu MB, the most read from a pipe or "
          "device; read a larger picture from a file",
          path, kMostReadWhole >> 20);
      return;
    case InputOpening::kNoFormat:
      ReportError(
          "%s: not a picture format that can be read (its first %zu KB are of none, and its "
          "name gives none)",
          path, kFirstLookBytes >> 10);
      return;
    case InputOpening::kCannotOpen:
      break;
  }
  // What the library says of a file it cannot open, made here so that a name of any length
  // is reported whole: the library's own report is formatted in a fixed-size buffer.
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN) {
    ReportError("cannot open %s: %s", path, std::strerror(error));
    return;
  }
  if (!FreeImage_FIFSupportsReading(format)) {
    ReportUnreadableFormat(path, format);
    return;
  }
  ReportLibraryMessage(format,
                       (std::string("FreeImage_Load: failed to open file ") + path).c_str());
  ReportPictureNotFound(path);
  // Not found is the truth only when there is no such file.
  if (error != ENOENT) ReportError("cannot open %s: %s", path, std::strerror(error));
}
