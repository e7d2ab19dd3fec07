#ifndef LUMIVANE_JAIL_RECEIVED_PICTURE_H
#define LUMIVANE_JAIL_RECEIVED_PICTURE_H

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "jail/client.h"
#include "jail/protocol.h"
#include "system/owned_resources.h"

// The parent's side of a picture that the decoder sent: its pixels mapped from the
// decoder's memory file or gathered from records, and wrapped as the library's bitmap.

// The picture over pixels, which lie at bits in a mapping, without a copy.
bool WrapPixels(const PictureRecord& record, MemoryMapping pixels, const unsigned char* bits,
                DecodedPicture* picture);

// Maps the picture's pixels, from offset in file, read-only, and points *bits at them; or
// gives none for want of memory. Only the pages of the pixels are mapped, whatever else the
// file holds. They are all there, written by the decoder, and are not faulted in here: the
// binarizer's bands fault in their own, in parallel, the kernel mapping several at a fault.
MemoryMapping MapPixels(int file, std::uint64_t offset, std::uint64_t bytes,
                        const unsigned char** bits);

// Anonymous memory that grows, doubling, to what is asked of it: its pages are taken as they
// are written, not as it grows.
class GrowingMapping {
 public:
  // Makes room for bytes, growing to no more than most; false for want of memory.
  bool Reserve(std::size_t bytes, std::size_t most) {
    if (bytes <= mapping_.size()) return true;
    std::size_t size = std::max(mapping_.size(), kFirstSize);
    while (size < bytes) size = size > most / 2 ? most : 2 * size;
    size = std::max(std::min(size, most), bytes);
    void* data =
        mapping_ ? mremap(mapping_.data(), mapping_.size(), size, MREMAP_MAYMOVE)
                 : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return false;
    mapping_.Release();
    mapping_ = MemoryMapping(data, size);
    return true;
  }

  unsigned char* data() const { return mapping_.data(); }
  MemoryMapping Take() { return std::move(mapping_); }

 private:
  static constexpr std::size_t kFirstSize = 1 << 20;
  MemoryMapping mapping_;
};

#endif
