#ifndef LUMIVANE_JAIL_DECODER_MEMORY_H
#define LUMIVANE_JAIL_DECODER_MEMORY_H

#include <FreeImage.h>

#include <cstddef>

// In the decoder process, from the call on: every picture the library allocates has its
// pixels in an anonymous memory file of its own, so that the decoded picture can be handed
// to the parent without a copy. Where no memory file can be made (a file-size limit), and
// for the clones the library makes, which it copies in one piece as its own allocation lays
// them out, the library allocates as usual.
void AllocatePicturesInMemoryFiles();

// Finds the library's own allocation functions, to which the ones here pass each call on, and
// libpng's reading ones (FindLibraryPngReading); AllocatePicturesInMemoryFiles finds them too,
// unless this process found them before it started the decoder's.
void FindLibraryAllocation();

// The memory file that holds picture's pixels, with the offset of its bits in it and the
// file's size in bytes; -1 when its pixels are not in one.
int PictureMemoryFile(FIBITMAP* picture, std::size_t* offset, std::size_t* size);

// The picture in a memory file of its own whose pixels begin at bits; null when none is.
FIBITMAP* PictureWithBits(const void* bits);

#endif
