#ifndef LUMIVANE_INPUT_TIFF_PAGES_H
#define LUMIVANE_INPUT_TIFF_PAGES_H

#include <FreeImage.h>

#include <cstdint>
#include <memory>
#include <vector>

// Takes the pages of a document one after the other.
class PageReceiver {
 public:
  virtual ~PageReceiver() = default;
  // Told how many pages there are before the first is decoded; false ends the walk there.
  virtual bool Begin(int pageCount) = 0;
  // Page pageIndex (from 0), decoded; null when it could not be decoded. The picture is
  // only lent for the call: it is released before the next page is decoded. False ends the
  // walk after this page.
  virtual bool Page(int pageIndex, FIBITMAP* picture) = 0;
};

struct MultiBitmapCloser {
  void operator()(FIMULTIBITMAP* pages) const {
    if (pages != nullptr) FreeImage_CloseMultiBitmap(pages, 0);
  }
};
using MultiBitmapPtr = std::unique_ptr<FIMULTIBITMAP, MultiBitmapCloser>;

// The pages of a TIFF of several pages.
class TiffPages {
 public:
  // Counts the pages of the TIFF that io reads from handle, from its first byte, and keeps
  // the library's multi-page reader open where there are several. Reads through io alone:
  // opens no file, and prints nothing. Returns the count, 0 or 1 for a TIFF to be loaded
  // as one picture.
  int Count(FreeImageIO* io, fi_handle handle, int flags);
  int count() const { return total_; }

  // Hands the pages counted to receiver in order (Begin, then each page until one cannot
  // be decoded or receiver says to stop), releasing each before decoding the next, so that
  // no more than one page is ever held. Returns false when the walk ended early, true when
  // every page was handed over.
  bool Decode(PageReceiver& receiver);

  // Whether page index (from 0; 0 for a TIFF of one page) records its resolution in its
  // directory, once counted: false where it lacks XResolution or YResolution, and FreeImage
  // gives it a resolution of its own. True for a page whose directory could not be read.
  bool RecordsResolution(int index) const;

  // Whether the file ends before the data of page index (from 0; 0 for a TIFF of one page)
  // does, once counted: inside its directory, the directory's values, or its strips or
  // tiles. Such a page is not decoded, nor any after it: FreeImage would give what is left.
  bool CutShort(int index) const { return firstCut_ >= 0 && index >= firstCut_; }

 private:
  MultiBitmapPtr pages_;
  int readable_ = 0;  // the pages the library can read
  int total_ = 0;     // the pages the directory chain links, at least readable_
  // Where each directory lies, from the first, as far as libtiff could read them; the TIFF
  // read through io_ from handle_ with flags_.
  std::vector<std::uint64_t> offsets_;
  std::vector<bool> resolutions_;  // of each directory read, from the first
  int firstCut_ = -1;              // the first page cut short, or -1 (CutShort)
  FreeImageIO* io_ = nullptr;
  fi_handle handle_ = nullptr;
  int flags_ = 0;
};

#endif
