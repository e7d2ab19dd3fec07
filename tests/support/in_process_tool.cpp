// The tool as it runs with its pictures decoded in its own process, for the parity test to
// compare with: this file stands in for the one function of the tool that hands the decode to
// a confined child. Everything else (the arguments, the pages, the binarization, the save and
// every message) is the tool's own code, linked unchanged. The input is read with the C
// library's stdio, as FreeImage reads a file it opens itself, so that the tool's own reading
// is compared too.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "driver/decoder_jail.h"
#include "driver/driver.h"
#include "driver/input_loader.h"

namespace {

unsigned DLL_CALLCONV ReadStdio(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<FILE*>(handle)));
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

// Whether the header, where the format can be read header first, claims no more memory than
// there is; a claim past it is refused before the pixels, as the tool refuses it.
bool ClaimFits(FREE_IMAGE_FORMAT format, FILE* file, int flags) {
  if (!FreeImage_FIFSupportsNoPixels(format)) return true;
  FIBITMAP* header = nullptr;
  {
    const LibraryMessagesMuted muted;
    std::fseek(file, 0, SEEK_SET);
    header = FreeImage_LoadFromHandle(format, &stdioIO, file, flags | FIF_LOAD_NOPIXELS);
  }
  if (header == nullptr) return true;
  const double bytes =
      std::ceil(static_cast<double>(FreeImage_GetWidth(header)) * FreeImage_GetBPP(header) / 32.0) *
      4.0 * FreeImage_GetHeight(header);
  FreeImage_Unload(header);
  const double available = MemoryAvailableBytes();
  return available == 0 || bytes <= available;
}

// Takes a file of several pages to the run's receiver; one of a single page is declined.
class Walk : public PageReceiver {
 public:
  explicit Walk(PageReceiver& to) : to_(to) {}
  bool Begin(int pageCount) override { return (began = pageCount > 1) && to_.Begin(pageCount); }
  bool Page(int pageIndex, FIBITMAP* picture) override { return to_.Page(pageIndex, picture); }
  bool began = false;

 private:
  PageReceiver& to_;
};

}  // namespace

DecodedPicture LoadInputPicture(const char* path, int flags, PageReceiver* pages) {
  const std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  struct stat info {};
  if (!file || fstat(fileno(file.get()), &info) != 0) {
    ReportInputOpeningFailure(path, InputOpening::kCannotOpen, errno);
    return DecodedPicture();
  }
  if (S_ISDIR(info.st_mode)) {
    ReportInputOpeningFailure(path, InputOpening::kDirectory, 0);
    return DecodedPicture();
  }
  if (pages != nullptr) {
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    {
      const LibraryMessagesMuted muted;
      format = FreeImage_GetFileTypeFromHandle(&stdioIO, file.get(), 0);
    }
    if (format == FIF_TIFF && ClaimFits(format, file.get(), flags)) {
      Walk walk(*pages);
      std::fseek(file.get(), 0, SEEK_SET);
      DecodeInputPages(format, &stdioIO, file.get(), flags, walk);
      if (walk.began) return DecodedPicture();
    }
  }
  std::fseek(file.get(), 0, SEEK_SET);
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&stdioIO, file.get(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    ReportError("%s: not a picture format that can be read", path);
    return DecodedPicture();
  }
  if (!ClaimFits(format, file.get(), flags)) {
    ReportError("%s: the picture claims more memory than there is", path);
    return DecodedPicture();
  }
  std::fseek(file.get(), 0, SEEK_SET);
  FIBITMAP* picture = FreeImage_LoadFromHandle(format, &stdioIO, file.get(), flags);
  if (picture == nullptr) std::printf("File \"%s\" not found.\n", path);
  return DecodedPicture(picture);
}

int main(int argc, char** argv) { return RunLumivane(argc, argv); }
