// The tool as it runs with its pictures decoded in its own process, for the parity test to
// compare with: this file stands in for the decoder client, whose child process decodes in a
// jail, and the client is then never linked. Everything else (the arguments, the run over
// the pages, the binarization, the save and every message) is the tool's own code, linked
// unchanged. The input is read with the C library's stdio, as FreeImage reads a file it
// opens itself, so that the tool's own reading is compared too.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "imaging/diagnostics.h"
#include "imaging/library_messages.h"
#include "input/document.h"
#include "input/tiff_pages.h"
#include "jail/client.h"
#include "system/machine.h"
#include "tool/run.h"

namespace {

// The reads that the file could not fill wholly, and those that got nothing, as the tool's
// reading counts them.
std::size_t shortReads = 0;
std::size_t emptyReads = 0;

unsigned DLL_CALLCONV ReadStdio(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  const std::size_t got = std::fread(buffer, size, count, static_cast<FILE*>(handle));
  if (size != 0 && got < count) {
    ++shortReads;
    if (got == 0) ++emptyReads;
  }
  return static_cast<unsigned>(got);
}
unsigned DLL_CALLCONV WriteNothing(void*, unsigned, unsigned, fi_handle) { return 0; }
int DLL_CALLCONV SeekStdio(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<FILE*>(handle), offset, origin);
}
long DLL_CALLCONV TellStdio(fi_handle handle) { return std::ftell(static_cast<FILE*>(handle)); }
FreeImageIO stdioIO = {ReadStdio, WriteNothing, SeekStdio, TellStdio};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// What the one client of a run holds.
struct Decode {
  std::unique_ptr<FILE, FileCloser> file;
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  int flags = 0;
  MultiBitmapPtr pages;
  int readable = 0;   // pages the library can read, of a document of several
  int firstCut = -1;  // the first page that the file ends inside, as the decoder finds it
  int next = 0;       // the page Next gives next
};
Decode decode;

FIBITMAP* Load(int flags) {
  std::fseek(decode.file.get(), 0, SEEK_SET);
  return FreeImage_LoadFromHandle(decode.format, &stdioIO, decode.file.get(), flags);
}

// Whether the header, where the format can be read header first, claims no more memory than
// there is; a claim past it is refused before the pixels, as the tool refuses it.
bool ClaimFits() {
  if (!FreeImage_FIFSupportsNoPixels(decode.format)) return true;
  FIBITMAP* header = nullptr;
  {
    const LibraryMessagesMuted muted;
    header = Load(decode.flags | FIF_LOAD_NOPIXELS);
  }
  if (header == nullptr) return true;
  const double bytes =
      std::ceil(static_cast<double>(FreeImage_GetWidth(header)) * FreeImage_GetBPP(header) / 32.0) *
      4.0 * FreeImage_GetHeight(header);
  FreeImage_Unload(header);
  const double available = MemoryAvailableBytes();
  return available == 0 || bytes <= available;
}

}  // namespace

DecoderClient::DecoderClient(const char* path, const char* outputDirectory, DecodeTime time)
    : path_(path), outputDirectory_(outputDirectory), time_(time) {}

DecoderClient::~DecoderClient() = default;

bool DecoderClient::Start(int flags) {
  decode.file.reset(std::fopen(path_, "rb"));
  struct stat info {};
  if (!decode.file || fstat(fileno(decode.file.get()), &info) != 0) {
    ReportInputOpeningFailure(path_, InputOpening::kCannotOpen, errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    ReportInputOpeningFailure(path_, InputOpening::kDirectory, 0);
    return false;
  }
  decode.flags = flags;
  decode.format = FreeImage_GetFileTypeFromHandle(&stdioIO, decode.file.get(), 0);
  const bool tiff = decode.format == FIF_TIFF;
  if (decode.format == FIF_UNKNOWN) decode.format = FreeImage_GetFIFFromFilename(path_);
  if (decode.format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(decode.format)) {
    char start[5] = {};
    std::fseek(decode.file.get(), 0, SEEK_SET);
    ReportNoPictureFormat(path_, start, std::fread(start, 1, sizeof start, decode.file.get()));
    return false;
  }
  if (!ClaimFits()) {
    ReportError("%s: the picture claims more memory than there is", path_);
    return false;
  }
  if (tiff) {
    TiffPages pages;
    const int count = pages.Count(&stdioIO, decode.file.get(), flags);
    // A page cut short is refused, and every page after it, as the decoder refuses them.
    for (int index = std::max(count, 1) - 1; index >= 0 && pages.CutShort(index); --index) {
      decode.firstCut = index;
    }
    if (count > 1) {
      const LibraryMessagesMuted muted;
      std::fseek(decode.file.get(), 0, SEEK_SET);
      decode.pages.reset(
          FreeImage_OpenMultiBitmapFromHandle(FIF_TIFF, &stdioIO, decode.file.get(), flags));
      decode.readable = decode.pages ? FreeImage_GetPageCount(decode.pages.get()) : 0;
      expected_.pageCount = static_cast<std::uint32_t>(count);
    }
  }
  return true;
}

NextPage DecoderClient::Next(DecodedPicture* page) {
  *page = DecodedPicture();
  const int index = decode.next++;
  if (index >= pageCount()) return NextPage::kEnd;
  if (pageCount() == 1) {
    shortReads = 0;
    emptyReads = 0;
    BitmapPtr picture(decode.firstCut == 0 ? nullptr : Load(decode.flags));
    if (picture) {
      unsigned char first[3] = {};
      std::fseek(decode.file.get(), 0, SEEK_SET);
      const std::size_t length = std::fread(first, 1, sizeof first, decode.file.get());
      if (DecoderRanPastTheEnd(decode.format, shortReads, emptyReads, first, length)) {
        picture.reset();
      }
    }
    if (!picture) {
      ReportPictureNotFound(path_);
      return NextPage::kFailed;
    }
    *page = DecodedPicture(MemoryMapping(), std::move(picture));
    return NextPage::kPage;
  }
  if (index >= decode.readable || (decode.firstCut >= 0 && index >= decode.firstCut)) {
    return NextPage::kPageFailed;
  }
  FIBITMAP* locked = FreeImage_LockPage(decode.pages.get(), index);
  if (locked == nullptr) return NextPage::kPageFailed;
  BitmapPtr copy(FreeImage_Clone(locked));
  FreeImage_UnlockPage(decode.pages.get(), locked, FALSE);
  if (!copy) return NextPage::kPageFailed;
  *page = DecodedPicture(MemoryMapping(), std::move(copy));
  return NextPage::kPage;
}

int main(int argc, char** argv) { return RunLumivane(argc, argv); }
