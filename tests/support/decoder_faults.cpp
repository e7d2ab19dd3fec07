// A decoder that misbehaves after its header's claim, injected into the tool from outside:
// preloaded, this library stands in for the library's FreeImage_LoadFromHandle, and the
// full decode (not the look at the header alone) first does what LUMIVANE_DECODER_FAULT says.
//   allocate:N  allocates N bytes beyond the picture, and fails the load where it cannot;
//   spin        spins for ever, using processor time;
//   hang        waits for ever, using none.
#include <FreeImage.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format,
                                                           FreeImageIO* io, fi_handle handle,
                                                           int flags) {
  using Load = FIBITMAP* (*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle, int);
  static const Load next = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "FreeImage_LoadFromHandle"));
  const char* fault = std::getenv("LUMIVANE_DECODER_FAULT");
  if (fault == nullptr || (flags & FIF_LOAD_NOPIXELS) != 0) return next(format, io, handle, flags);
  if (std::strcmp(fault, "spin") == 0) {
    for (volatile unsigned long turn = 0;; turn = turn + 1) {
    }
  }
  if (std::strcmp(fault, "hang") == 0) {
    for (;;) {
      const timespec second{1, 0};
      nanosleep(&second, nullptr);
    }
  }
  if (std::strncmp(fault, "allocate:", 9) == 0) {
    void* more = std::malloc(std::strtoull(fault + 9, nullptr, 10));
    if (more == nullptr) return nullptr;
    static_cast<volatile char*>(more)[0] = 1;  // used, so that the call stays
    std::free(more);
  }
  return next(format, io, handle, flags);
}
