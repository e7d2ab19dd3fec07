#include "input/tiff_pages.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "imaging/bitmap.h"
#include "imaging/library_messages.h"

namespace {

// One page of a multi-page picture, decoded for as long as this lives.
class LockedPage {
 public:
  LockedPage(FIMULTIBITMAP* pages, int index)
      : pages_(pages), picture_(FreeImage_LockPage(pages, index)) {}
  ~LockedPage() {
    // Unchanged: nothing is kept, nothing is ever written back.
    if (picture_ != nullptr) FreeImage_UnlockPage(pages_, picture_, FALSE);
  }
  LockedPage(const LockedPage&) = delete;
  LockedPage& operator=(const LockedPage&) = delete;
  FIBITMAP* get() const { return picture_; }

 private:
  FIMULTIBITMAP* pages_;
  FIBITMAP* picture_;
};

// The TIFF read through io as a multi-page picture, or null when it cannot be walked as
// pages. A look-ahead, muted: what the library says of a damaged file, the load of its pages
// says again.
MultiBitmapPtr OpenPages(FreeImageIO* io, fi_handle handle, int flags, long start) {
  const LibraryMessagesMuted muted;
  if (io->seek_proc(handle, start, SEEK_SET) != 0) return nullptr;
  return MultiBitmapPtr(FreeImage_OpenMultiBitmapFromHandle(FIF_TIFF, io, handle, flags));
}

// libtiff reading through a FreeImageIO, for the walk of the directory chain.
struct IoHandle {
  FreeImageIO* io;
  fi_handle handle;
};
IoHandle& Of(thandle_t handle) { return *static_cast<IoHandle*>(handle); }
tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) > UINT_MAX) return -1;
  IoHandle& in = Of(handle);
  return in.io->read_proc(buffer, 1, static_cast<unsigned>(size), in.handle);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t handle, toff_t offset, int origin) {
  IoHandle& in = Of(handle);
  if (offset > static_cast<toff_t>(LONG_MAX) ||
      in.io->seek_proc(in.handle, static_cast<long>(offset), origin) != 0) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(in.io->tell_proc(in.handle));
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) {
  IoHandle& in = Of(handle);
  const long at = in.io->tell_proc(in.handle);
  if (in.io->seek_proc(in.handle, 0, SEEK_END) != 0) return 0;
  const long size = in.io->tell_proc(in.handle);
  in.io->seek_proc(in.handle, at, SEEK_SET);
  return static_cast<toff_t>(size);
}
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

// Reads bytes bytes at offset from start, as an unsigned number in the file's byte order;
// false where they cannot all be read.
bool ReadNumber(FreeImageIO* io, fi_handle handle, long start, std::uint64_t offset, unsigned bytes,
                bool bigEndian, std::uint64_t* value) {
  unsigned char data[8];
  if (offset > static_cast<std::uint64_t>(LONG_MAX - start) ||
      io->seek_proc(handle, start + static_cast<long>(offset), SEEK_SET) != 0 ||
      io->read_proc(data, 1, bytes, handle) != bytes) {
    return false;
  }
  *value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned shift = 8 * (bigEndian ? bytes - 1 - i : i);
    *value |= static_cast<std::uint64_t>(data[i]) << shift;
  }
  return true;
}

// The bytes of one value of a field of the given TIFF type; 0 for a type libtiff does not know.
std::uint64_t TypeBytes(std::uint64_t type) {
  switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      return 8;
    default:
      return 0;
  }
}

// The most fields a directory is taken to have here: as many as a classic TIFF's count can
// say. A directory that claims more ends no document.
constexpr std::uint64_t kMostFields = 65535;

// How the directories of a TIFF are laid out: its byte order and the size of its offsets.
struct DirectoryLayout {
  bool bigEndian = false;
  unsigned countBytes = 2;  // of a directory's count of fields
  unsigned fieldBytes = 12;
  unsigned valueBytes = 4;  // of a field's count or value, and of the next-directory offset
};

// The layout of the TIFF libtiff has open, read from io at start; false where its byte
// order cannot be read.
bool ReadLayout(TIFF* tiff, FreeImageIO* io, fi_handle handle, long start,
                DirectoryLayout* layout) {
  unsigned char order[2];
  if (io->seek_proc(handle, start, SEEK_SET) != 0 || io->read_proc(order, 1, 2, handle) != 2) {
    return false;
  }
  const bool big = TIFFIsBigTIFF(tiff) != 0;
  layout->bigEndian = order[0] == 'M';
  layout->countBytes = big ? 8 : 2;
  layout->fieldBytes = big ? 20 : 12;
  layout->valueBytes = big ? 8 : 4;
  return true;
}

// The bytes of the file read through io from start on; -1 where they cannot be told.
long FileBytes(FreeImageIO* io, fi_handle handle, long start) {
  if (io->seek_proc(handle, 0, SEEK_END) != 0) return -1;
  const long end = io->tell_proc(handle);
  return end < start ? -1 : end - start;
}

// Where the page of the directory libtiff has current ends, from start: the last byte of
// its directory and next-directory offset, of the values its fields hold out of line, or of
// its strips or tiles, whichever lies furthest. *byteCounts tells whether the directory
// gives its strips' or tiles' sizes: where it does not, libtiff guesses them, the last one
// reaching to the end of the file. False where the directory's fields cannot all be read.
bool PageEnd(TIFF* tiff, FreeImageIO* io, fi_handle handle, long start,
             const DirectoryLayout& layout, std::uint64_t* pageEnd, bool* byteCounts) {
  const std::uint64_t directory = TIFFCurrentDirOffset(tiff);
  const std::uint64_t firstField = directory + layout.countBytes;
  std::uint64_t fields = 0;
  if (!ReadNumber(io, handle, start, directory, layout.countBytes, layout.bigEndian, &fields) ||
      fields > kMostFields) {
    return false;
  }
  *pageEnd = firstField + fields * layout.fieldBytes + layout.valueBytes;
  *byteCounts = false;
  for (std::uint64_t field = 0; field < fields; ++field) {
    const std::uint64_t at = firstField + field * layout.fieldBytes;
    std::uint64_t tag = 0;
    std::uint64_t type = 0;
    std::uint64_t values = 0;
    std::uint64_t offset = 0;
    if (!ReadNumber(io, handle, start, at, 2, layout.bigEndian, &tag) ||
        !ReadNumber(io, handle, start, at + 2, 2, layout.bigEndian, &type) ||
        !ReadNumber(io, handle, start, at + 4, layout.valueBytes, layout.bigEndian, &values)) {
      return false;
    }
    if (tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEBYTECOUNTS) *byteCounts = true;
    const std::uint64_t bytes = TypeBytes(type);
    if (bytes == 0 || values <= layout.valueBytes / bytes) continue;  // unknown, or in the field
    if (values > UINT64_MAX / bytes ||
        !ReadNumber(io, handle, start, at + 4 + layout.valueBytes, layout.valueBytes,
                    layout.bigEndian, &offset) ||
        offset > UINT64_MAX - values * bytes) {
      return false;
    }
    *pageEnd = std::max(*pageEnd, offset + values * bytes);
  }
  const std::uint32_t striles =
      TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  for (std::uint32_t strile = 0; strile < striles; ++strile) {
    const std::uint64_t offset = TIFFGetStrileOffset(tiff, strile);
    const std::uint64_t bytes = TIFFGetStrileByteCount(tiff, strile);
    if (offset > UINT64_MAX - bytes) return false;
    *pageEnd = std::max(*pageEnd, offset + bytes);
  }
  return true;
}

// Whether the page of the directory libtiff has current is cut short: the file ends before
// its page's data does (PageEnd), inside its directory or next-directory offset, its values,
// or its strips or tiles. libtiff reads such a directory all the same, ignoring the fields
// whose values are lost, and FreeImage decodes what is left of the strips, without a word.
bool PageCutShort(TIFF* tiff, FreeImageIO* io, fi_handle handle, long start,
                  const DirectoryLayout& layout, std::uint64_t fileBytes) {
  std::uint64_t pageEnd = 0;
  bool byteCounts = false;
  return !PageEnd(tiff, io, handle, start, layout, &pageEnd, &byteCounts) || pageEnd > fileBytes;
}

// Whether the directory libtiff has current, the only one its chain links, is the last of
// the document although its next-directory offset is not 0. That offset lies at or past the
// end of the file both in a file of one page whose writer left such an offset and in a file
// cut short anywhere after its first page: the next directory, and the page before it, are
// then lost. The two are told apart by where the file ends. It is taken as the end of the
// document only when all of these hold:
// - the next offset lies at or past the end of the file (and so past every strip or tile of
//   the page, and past its directory);
// - the file ends exactly where the page's data ends (PageEnd), and the directory gives the
//   sizes of its strips or tiles, so that this end is the writer's and not a guess. A file
//   cut inside a later page holds bytes of that page beyond;
// - the page does not say that pages follow it (a page number of n of a greater count).
// A cut exactly where the first page's data ends, of a document whose pages are not
// numbered, leaves a file that is that one page whole: nothing in it tells what followed.
bool DirectoryEndsTheDocument(TIFF* tiff, FreeImageIO* io, fi_handle handle, long start) {
  std::uint16_t number = 0;
  std::uint16_t count = 0;
  if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &count) == 1 && count > 1 &&
      number + 1 < count) {
    return false;
  }
  DirectoryLayout layout;
  if (!ReadLayout(tiff, io, handle, start, &layout)) return false;
  const std::uint64_t directory = TIFFCurrentDirOffset(tiff);
  std::uint64_t fields = 0;
  std::uint64_t next = 0;
  if (!ReadNumber(io, handle, start, directory, layout.countBytes, layout.bigEndian, &fields) ||
      fields > kMostFields ||
      !ReadNumber(io, handle, start, directory + layout.countBytes + fields * layout.fieldBytes,
                  layout.valueBytes, layout.bigEndian, &next)) {
    return false;
  }
  const long fileBytes = FileBytes(io, handle, start);
  if (fileBytes < 0) return false;
  const auto end = static_cast<std::uint64_t>(fileBytes);
  if (next < end) return false;
  std::uint64_t pageEnd = 0;
  bool byteCounts = false;
  return PageEnd(tiff, io, handle, start, layout, &pageEnd, &byteCounts) && byteCounts &&
         pageEnd == end;
}

// Whether the directory libtiff has current records a resolution: both its fields,
// XResolution and YResolution. Where either is missing, FreeImage gives that direction
// 300 dpi, a value of its own, not the file's.
bool RecordsResolution(TIFF* tiff) {
  float x = 0;
  float y = 0;
  return TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) == 1 &&
         TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) == 1;
}

// The number of directories that the TIFF's chain links, counted by libtiff as it walks it,
// one more where the chain breaks off: a next directory beyond the end of the file (one cut
// short, the last page lost with it), unreadable, or looping back. FreeImage counts only the
// pages it can read, and fewer without a word; 0 when libtiff cannot open the file at all.
// A single directory whose next lies past the end is one page only where the file ends with
// that page's data (DirectoryEndsTheDocument): some writers leave such an offset, and
// libtiff, as every reader of a first page, takes such a file as one page.
// A directory whose next-directory offset is cut off is read by libtiff, as by FreeImage,
// as the last, but not counted: it is one more, its page cut short (PageCutShort).
// *offsets gets where each directory lies, from the first, as far as libtiff reads them
// where there are several; *resolutions whether each of those, or the only one, records a
// resolution (RecordsResolution); *firstCut the first of those, or the only one, whose page
// is cut short, or -1.
int ChainedDirectories(FreeImageIO* io, fi_handle handle, long start,
                       std::vector<std::uint64_t>* offsets, std::vector<bool>* resolutions,
                       int* firstCut) {
  offsets->clear();
  resolutions->clear();
  *firstCut = -1;
  if (io->seek_proc(handle, start, SEEK_SET) != 0) return 0;
  IoHandle in{io, handle};
  TIFF* tiff = nullptr;
  {
    // The first directory is FreeImage's to judge, by the load of the first page.
    const TiffReportsRecorded ignored;
    tiff = TIFFClientOpen("input", "rm", &in, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                          TiffMap, TiffUnmap);
  }
  if (tiff == nullptr) return 0;
  resolutions->push_back(RecordsResolution(tiff));
  DirectoryLayout layout;
  const long fileBytes = FileBytes(io, handle, start);
  if (!ReadLayout(tiff, io, handle, start, &layout) || fileBytes < 0) {
    TIFFClose(tiff);
    return 0;
  }
  const auto end = static_cast<std::uint64_t>(fileBytes);
  long total = 0;
  {
    const TiffReportsRecorded reports;
    const tdir_t count = TIFFNumberOfDirectories(tiff);
    const bool broken =
        reports.errors() != 0 && !(count == 1 && DirectoryEndsTheDocument(tiff, io, handle, start));
    total = static_cast<long>(count) + (broken ? 1 : 0);
  }
  if (total <= 1 && PageCutShort(tiff, io, handle, start, layout, end)) *firstCut = 0;
  // Each page is then decoded from where it lies, not found again from the first.
  if (total > 1) {
    const TiffReportsRecorded ignored;
    try {
      do {
        offsets->push_back(TIFFCurrentDirOffset(tiff));
        if (offsets->size() > 1) resolutions->push_back(RecordsResolution(tiff));
        if (*firstCut < 0 && PageCutShort(tiff, io, handle, start, layout, end)) {
          *firstCut = static_cast<int>(offsets->size() - 1);
        }
      } while (static_cast<long>(offsets->size()) < total && TIFFReadDirectory(tiff) == 1);
    } catch (const std::bad_alloc&) {
      offsets->clear();  // found from the first, as the library finds them
      resolutions->resize(1);
    }
  }
  TIFFClose(tiff);
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// The TIFF read through io, as it would read if its header named another directory as its
// first: so that the library's load of a single picture decodes that page where it lies.
class PageAsFirst {
 public:
  // False when the header cannot be read.
  bool Open(FreeImageIO* io, fi_handle handle, std::uint64_t directory) {
    io_ = io;
    handle_ = handle;
    if (io->seek_proc(handle, 0, SEEK_SET) != 0 ||
        io->read_proc(header_, 1, sizeof header_, handle) < 8) {
      return false;
    }
    const bool little = header_[0] == 'I';
    const bool big = (little ? header_[2] : header_[3]) == 43;
    at_ = big ? 8 : 4;
    const int bytes = big ? 8 : 4;
    if (!big && directory > UINT32_MAX) return false;
    for (int i = 0; i < bytes; ++i) {
      const auto byte = static_cast<unsigned char>((directory >> (8 * i)) & 0xff);
      header_[at_ + (little ? i : bytes - 1 - i)] = byte;
    }
    headerBytes_ = static_cast<std::size_t>(at_ + bytes);
    return io->seek_proc(handle, 0, SEEK_SET) == 0;
  }

  FreeImageIO* io() { return &kIO; }
  fi_handle handle() { return this; }

 private:
  static PageAsFirst& Of(fi_handle handle) { return *static_cast<PageAsFirst*>(handle); }
  static unsigned DLL_CALLCONV Read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    PageAsFirst& file = Of(handle);
    const long at = file.io_->tell_proc(file.handle_);
    const unsigned items = file.io_->read_proc(buffer, size, count, file.handle_);
    // The bytes of the header read, as the other first directory makes them.
    const std::uint64_t got = static_cast<std::uint64_t>(items) * size;
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::uint64_t i = 0; at >= 0 && i < got; ++i) {
      const std::uint64_t position = static_cast<std::uint64_t>(at) + i;
      if (position >= file.headerBytes_) break;
      bytes[i] = file.header_[position];
    }
    return items;
  }
  static unsigned DLL_CALLCONV Write(void*, unsigned, unsigned, fi_handle) { return 0; }
  static int DLL_CALLCONV Seek(fi_handle handle, long offset, int origin) {
    return Of(handle).io_->seek_proc(Of(handle).handle_, offset, origin);
  }
  static long DLL_CALLCONV Tell(fi_handle handle) {
    return Of(handle).io_->tell_proc(Of(handle).handle_);
  }
  static FreeImageIO kIO;

  FreeImageIO* io_ = nullptr;
  fi_handle handle_ = nullptr;
  unsigned char header_[16] = {};
  std::size_t headerBytes_ = 0;
  int at_ = 4;
};

FreeImageIO PageAsFirst::kIO = {PageAsFirst::Read, PageAsFirst::Write, PageAsFirst::Seek,
                                PageAsFirst::Tell};

}  // namespace

int TiffPages::Count(FreeImageIO* io, fi_handle handle, int flags) {
  pages_.reset();
  readable_ = 0;
  firstCut_ = -1;
  io_ = io;
  handle_ = handle;
  flags_ = flags;
  // Walked by libtiff first: a TIFF of one page needs no multi-page reader.
  const int chained = ChainedDirectories(io, handle, 0, &offsets_, &resolutions_, &firstCut_);
  if (chained > 1) {
    // Opened from a handle, the multi-page reader writes nothing anywhere: no cache file
    // beside a name it does not have, and no page is ever marked changed.
    pages_ = OpenPages(io, handle, flags, 0);
    readable_ = pages_ ? FreeImage_GetPageCount(pages_.get()) : 0;
  }
  // Pages that the chain links but FreeImage does not count are pages it cannot read; a
  // file the library cannot walk as pages is loaded as one picture.
  total_ = readable_ >= 1 ? std::max(chained, readable_) : 0;
  // Nor can a page cut short be read, nor any after it.
  if (chained > 1 && firstCut_ >= 0) {
    readable_ = std::min(readable_, firstCut_);
    total_ = std::max({chained, total_, firstCut_ + 1});
  }
  if (total_ <= 1) pages_.reset();
  return total_;
}

bool TiffPages::Decode(PageReceiver& receiver) {
  if (!receiver.Begin(total_)) return false;
  for (int index = 0; index < readable_; ++index) {
    // A page found by the multi-page reader is found from the first page on, each time;
    // one whose place the walk knows is decoded there, as the reader would decode it.
    PageAsFirst there;
    if (static_cast<std::size_t>(index) < offsets_.size() &&
        there.Open(io_, handle_, offsets_[static_cast<std::size_t>(index)])) {
      const BitmapPtr page(FreeImage_LoadFromHandle(FIF_TIFF, there.io(), there.handle(), flags_));
      if (!receiver.Page(index, page.get()) || page == nullptr) return false;
      continue;
    }
    const LockedPage page(pages_.get(), index);
    if (!receiver.Page(index, page.get()) || page.get() == nullptr) return false;
  }
  if (total_ > readable_) {
    receiver.Page(readable_, nullptr);
    return false;
  }
  return true;
}

bool TiffPages::RecordsResolution(int index) const {
  // A page whose directory was not read is taken at what the library reads of it.
  return index < 0 || static_cast<std::size_t>(index) >= resolutions_.size() ||
         resolutions_[static_cast<std::size_t>(index)];
}
