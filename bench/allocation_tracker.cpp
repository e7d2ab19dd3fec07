// Replaces the C allocator's entry points with counting wrappers around glibc's own.
#include "allocation_tracker.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
// Defines malloc and its relatives on top of these glibc functions, so that allocations made
// through them change two shared atomic counters. Count adds a block's usable size to current and
// raises peak, and Uncount takes that size off again. Usable size may exceed the size asked for,
// so both ends must measure it the same way.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};

void Count(void* pointer) {
  if (pointer == nullptr) return;
  const std::size_t now = current += malloc_usable_size(pointer);
  std::size_t seen = peak.load();
  // A failed exchange loads the newer peak into seen, so the loop ends once another thread has
  // stored a larger one.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void Uncount(void* pointer) {
  if (pointer != nullptr) current -= malloc_usable_size(pointer);
}

}  // namespace

std::size_t AllocatedBytes() { return current.load(); }
void ResetAllocationPeak() { peak = current.load(); }
std::size_t AllocationPeak() { return peak.load(); }

extern "C" {

void* malloc(std::size_t size) {
  void* pointer = __libc_malloc(size);
  Count(pointer);
  return pointer;
}

void* calloc(std::size_t count, std::size_t size) {
  void* pointer = __libc_calloc(count, size);
  Count(pointer);
  return pointer;
}

void* realloc(void* pointer, std::size_t size) {
  const std::size_t before = pointer != nullptr ? malloc_usable_size(pointer) : 0;
  void* moved = __libc_realloc(pointer, size);
  // On failure with a nonzero size the old block lives on, so its bytes stay counted.
  if (moved != nullptr || size == 0) {
    current -= before;
    Count(moved);
  }
  return moved;
}

void free(void* pointer) {
  // Must come first: the size cannot be read once the block is freed.
  Uncount(pointer);
  __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* pointer = __libc_memalign(alignment, size);
  Count(pointer);
  return pointer;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

}  // extern "C"
