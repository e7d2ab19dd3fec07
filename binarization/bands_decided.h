#ifndef LUMIVANE_BINARIZATION_BANDS_DECIDED_H
#define LUMIVANE_BINARIZATION_BANDS_DECIDED_H

// What the binarizers tell of their bands as they finish, apart from any of them, so that the
// result's encoder can take it without the kernel; and how they follow a source still filled.

#include <cstddef>
#include <cstdint>

// Told of the kernel's bands as they finish, for work that can start on a band's rows as soon
// as they are decided (their encoding, say) on the thread that decided them. Plain functions
// with their context, so that nothing about the call needs the object's dynamic type.
struct BandsDecided {
  // Before any band, on the calling thread: the result's scan lines, at dst + y * dstPitch,
  // are to be decided in bands bands. False stops the kernel, which then fails.
  bool (*begin)(void* context, int width, int height, int bands, const std::uint8_t* dst,
                std::size_t dstPitch) = nullptr;
  // Band band's scan lines, firstRow to endRow - 1, are decided and will not change; called
  // once for each band, possibly on several threads at once, but never for a band the
  // kernel failed to decide.
  void (*decided)(void* context, int band, int firstRow, int endRow) = nullptr;
  void* context = nullptr;

  bool Begin(int width, int height, int bands, const std::uint8_t* dst,
             std::size_t dstPitch) const {
    return begin(context, width, height, bands, dst, dstPitch);
  }
  void Decided(int band, int firstRow, int endRow) const {
    decided(context, band, firstRow, endRow);
  }
};

// A binarizer's source whose scan lines are still being filled, from the last one up (as a
// decoder fills a picture that the library keeps bottom row first): WaitFrom(y) returns true
// once scan lines y to height - 1 are filled, false when they never will be. A plain function
// with its context, as above.
struct RowsArriving {
  bool (*waitFrom)(void* context, int row) = nullptr;
  void* context = nullptr;
  bool WaitFrom(int row) const { return waitFrom(context, row); }
};

#endif
