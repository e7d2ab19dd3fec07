#include "jail/jpeg_scans.h"

#include <algorithm>
#include <cstdio>

namespace {

// Reads bytes at offset; false where the input ends first.
bool ReadAt(InputFile& input, long offset, unsigned char* bytes, std::size_t size) {
  return input.Seek(offset, SEEK_SET) == 0 && input.Read(bytes, 1, size) == size;
}

// The frame markers (SOF0 to SOF15, but DHT, JPG and DAC, which share their range), and those
// of them that code the picture progressively.
bool StartsFrame(unsigned char marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool Progressive(unsigned char marker) {
  return marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
}

unsigned BufferedComponents(InputFile& input) {
  unsigned char bytes[6];
  if (!ReadAt(input, 0, bytes, 2) || bytes[0] != 0xff || bytes[1] != 0xd8) return 0;
  long offset = 2;
  unsigned components = 0;
  bool progressive = false;
  for (;;) {
    if (!ReadAt(input, offset, bytes, 2)) return 0;
    // Stray bytes before a marker, which the library skips with a warning, as it does a
    // stuffed zero there.
    if (bytes[0] != 0xff) {
      ++offset;
      continue;
    }
    const unsigned char marker = bytes[1];
    // Fill bytes before a marker, a stuffed zero, and markers without a segment.
    if (marker == 0xff || marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      offset += marker == 0xff ? 1 : 2;
      continue;
    }
    if (marker == 0xd9 || !ReadAt(input, offset + 2, bytes, 2)) return 0;
    const long length = bytes[0] << 8 | bytes[1];
    if (length < 2) return 0;
    if (StartsFrame(marker)) {
      // Precision, height, width, then the number of components.
      if (!ReadAt(input, offset + 4, bytes, 6)) return 0;
      components = bytes[5];
      progressive = Progressive(marker);
    } else if (marker == 0xda) {
      // The first scan: the components it holds.
      if (components == 0 || !ReadAt(input, offset + 4, bytes, 1)) return 0;
      return progressive || bytes[0] < components ? std::min(components, kJpegMostComponents) : 0;
    }
    offset += 2 + length;
  }
}

}  // namespace

bool BeginsAsJpeg(InputFile& input) {
  const long position = input.Tell();
  unsigned char bytes[2];
  const bool jpeg = ReadAt(input, 0, bytes, 2) && bytes[0] == 0xff && bytes[1] == 0xd8;
  input.Seek(position, SEEK_SET);
  return jpeg;
}

unsigned JpegBufferedComponents(InputFile& input) {
  const long position = input.Tell();
  const unsigned components = BufferedComponents(input);
  input.Seek(position, SEEK_SET);
  return components;
}
