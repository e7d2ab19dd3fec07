#include "jail/decoder_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "jail/library_function.h"
#include "jail/png_rows.h"

// The library allocates every picture through the functions below, and calls them, as any
// caller, through the dynamic linker: defined here, they stand in for its own. Until
// AllocatePicturesInMemoryFiles they only pass each call on; after it, in the decoder, they
// put the pixels of each picture in a memory file and make the picture over them with the
// library's own header for external bits; a clone, which the library copies header and
// pixels in one piece, they leave to the library's own memory.
//
// (FreeImage_AllocateHeaderForBits is exported by the library, which uses it itself, but
// not declared in its header.)
extern "C" FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderForBits(
    BYTE* bits, unsigned pitch, FREE_IMAGE_TYPE type, int width, int height, int bpp,
    unsigned redMask, unsigned greenMask, unsigned blueMask);

namespace {

using AllocateHeaderT = FIBITMAP* (*)(BOOL, FREE_IMAGE_TYPE, int, int, int, unsigned, unsigned,
                                      unsigned);
using Unload = void (*)(FIBITMAP*);
using Clone = FIBITMAP* (*)(FIBITMAP*);

AllocateHeaderT LibraryAllocateHeaderT() {
  static const AllocateHeaderT function =
      LibraryFunction<AllocateHeaderT>("FreeImage_AllocateHeaderT");
  return function;
}

Unload LibraryUnload() {
  static const Unload function = LibraryFunction<Unload>("FreeImage_Unload");
  return function;
}

Clone LibraryClone() {
  static const Clone function = LibraryFunction<Clone>("FreeImage_Clone");
  return function;
}

std::atomic<bool> inMemoryFiles{false};
// Set while the library clones a picture on this thread (see FreeImage_Clone below).
thread_local bool cloning = false;

// The memory files of the pictures alive, by the address of their mapping.
struct Block {
  std::atomic<std::uintptr_t> start{0};
  std::size_t size = 0;
  int fd = -1;
  FIBITMAP* picture = nullptr;
};
constexpr int kBlocks = 256;
Block blocks[kBlocks];

Block* Claim() {
  for (Block& block : blocks) {
    std::uintptr_t free = 0;
    if (block.start.compare_exchange_strong(free, 1)) return &block;
  }
  return nullptr;
}

Block* Find(FIBITMAP* picture) {
  for (Block& block : blocks) {
    if (block.start.load() > 1 && block.picture == picture) return &block;
  }
  return nullptr;
}

// Mapping a large picture's pages costs milliseconds that a thread beside the decoder spends
// while the decoder fills the first rows: MADV_POPULATE_WRITE maps them as a write would,
// without touching what is written meanwhile. Smaller pictures, or where no thread can be
// started, are mapped at once.
constexpr std::size_t kPopulateBesideBytes = 1 << 20;
constexpr std::size_t kPopulatorStack = 64 << 10;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct PagesToMap {
  void* data;
  std::size_t size;
};

void* MapPages(void* argument) {
  auto* pages = static_cast<PagesToMap*>(argument);
  madvise(pages->data, pages->size, MADV_POPULATE_WRITE);
  delete pages;
  return nullptr;
}

// Maps size bytes of fd for the decoder to write, their pages faulted in beside it.
void* MapForWriting(int fd, std::size_t size) {
  if (size < kPopulateBesideBytes) {
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return data;
  auto* pages = new (std::nothrow) PagesToMap{data, size};
  pthread_attr_t attributes;
  bool started = false;
  if (pages != nullptr && pthread_attr_init(&attributes) == 0) {
    pthread_t thread;
    started = pthread_attr_setstacksize(&attributes, kPopulatorStack) == 0 &&
              pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attributes, MapPages, pages) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    delete pages;
    madvise(data, size, MADV_POPULATE_WRITE);
  }
  return data;
}

FIBITMAP* AllocateInMemoryFile(FREE_IMAGE_TYPE type, int width, int height, int bpp,
                               unsigned redMask, unsigned greenMask, unsigned blueMask) {
  // The library's own header, without pixels, says how long its scan lines are.
  FIBITMAP* header =
      LibraryAllocateHeaderT()(TRUE, type, width, height, bpp, redMask, greenMask, blueMask);
  if (header == nullptr) return nullptr;
  const std::size_t pitch = FreeImage_GetPitch(header);
  LibraryUnload()(header);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t rows =
      static_cast<std::size_t>(height < 0 ? -static_cast<long>(height) : height);
  if (pitch == 0 || rows == 0 || pitch > (SIZE_MAX - page) / rows) return nullptr;
  const std::size_t size = (pitch * rows + page - 1) / page * page;
  Block* block = Claim();
  if (block == nullptr) return nullptr;
  const int fd = memfd_create("lumivane-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  void* data = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0) {
    data = MapForWriting(fd, size);
  }
  FIBITMAP* picture =
      data == MAP_FAILED
          ? nullptr
          : FreeImage_AllocateHeaderForBits(static_cast<BYTE*>(data), static_cast<unsigned>(pitch),
                                            type, width, height, bpp, redMask, greenMask, blueMask);
  if (picture == nullptr) {
    if (data != MAP_FAILED) munmap(data, size);
    if (fd >= 0) close(fd);
    block->start.store(0);
    return nullptr;
  }
  block->size = size;
  block->fd = fd;
  block->picture = picture;
  block->start.store(reinterpret_cast<std::uintptr_t>(data));
  return picture;
}

FIBITMAP* Allocate(BOOL headerOnly, FREE_IMAGE_TYPE type, int width, int height, int bpp,
                   unsigned redMask, unsigned greenMask, unsigned blueMask) {
  if (!headerOnly && !cloning && inMemoryFiles.load(std::memory_order_relaxed)) {
    if (FIBITMAP* picture =
            AllocateInMemoryFile(type, width, height, bpp, redMask, greenMask, blueMask)) {
      return picture;
    }
  }
  return LibraryAllocateHeaderT()(headerOnly, type, width, height, bpp, redMask, greenMask,
                                  blueMask);
}

}  // namespace

extern "C" {

FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderT(BOOL headerOnly, FREE_IMAGE_TYPE type, int width,
                                                 int height, int bpp, unsigned redMask,
                                                 unsigned greenMask, unsigned blueMask) {
  return Allocate(headerOnly, type, width, height, bpp, redMask, greenMask, blueMask);
}

FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeader(BOOL headerOnly, int width, int height, int bpp,
                                                unsigned redMask, unsigned greenMask,
                                                unsigned blueMask) {
  return Allocate(headerOnly, FIT_BITMAP, width, height, bpp, redMask, greenMask, blueMask);
}

FIBITMAP* DLL_CALLCONV FreeImage_AllocateT(FREE_IMAGE_TYPE type, int width, int height, int bpp,
                                           unsigned redMask, unsigned greenMask,
                                           unsigned blueMask) {
  return Allocate(FALSE, type, width, height, bpp, redMask, greenMask, blueMask);
}

FIBITMAP* DLL_CALLCONV FreeImage_Allocate(int width, int height, int bpp, unsigned redMask,
                                          unsigned greenMask, unsigned blueMask) {
  return Allocate(FALSE, FIT_BITMAP, width, height, bpp, redMask, greenMask, blueMask);
}

// The library copies a picture into its clone in one piece, header and pixels, as its own
// allocation lays them out (a decoder clones the thumbnail it sets, for one): the clone is
// made in the library's own memory, and its pixels copied from wherever the original's lie.
FIBITMAP* DLL_CALLCONV FreeImage_Clone(FIBITMAP* picture) {
  const bool outer = !cloning;
  cloning = true;
  FIBITMAP* clone = LibraryClone()(picture);
  if (outer) cloning = false;
  return clone;
}

void DLL_CALLCONV FreeImage_Unload(FIBITMAP* picture) {
  Block* block =
      picture != nullptr && inMemoryFiles.load(std::memory_order_relaxed) ? Find(picture) : nullptr;
  LibraryUnload()(picture);
  if (block != nullptr) {
    munmap(reinterpret_cast<void*>(block->start.load()), block->size);
    close(block->fd);
    block->picture = nullptr;
    block->start.store(0);
  }
}

}  // extern "C"

void FindLibraryAllocation() {
  FindLibraryPngReading();
  LibraryAllocateHeaderT();
  LibraryUnload();
  LibraryClone();
}

void AllocatePicturesInMemoryFiles() {
  // Found before the decoder's confinement could stand in the way.
  FindLibraryAllocation();
  inMemoryFiles.store(true);
}

int PictureMemoryFile(FIBITMAP* picture, std::size_t* offset, std::size_t* size) {
  const Block* block = Find(picture);
  if (block == nullptr) return -1;
  const auto bits = reinterpret_cast<std::uintptr_t>(FreeImage_GetBits(picture));
  const std::uintptr_t start = block->start.load();
  if (bits < start || bits >= start + block->size) return -1;
  *offset = bits - start;
  *size = block->size;
  return block->fd;
}

FIBITMAP* PictureWithBits(const void* bits) {
  for (const Block& block : blocks) {
    if (block.start.load() > 1 && block.picture != nullptr &&
        FreeImage_GetBits(block.picture) == bits) {
      return block.picture;
    }
  }
  return nullptr;
}
