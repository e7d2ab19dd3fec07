#ifndef LUMIVANE_TESTS_SUPPORT_CORPUS_H
#define LUMIVANE_TESTS_SUPPORT_CORPUS_H

#include <string>
#include <vector>

// One input of the corpus: its file name (in the corpus directory) and its bytes.
struct CorpusInput {
  std::string name;
  std::string bytes;
};

// Small pictures in every format the library writes, in each kind of picture the format
// takes (1-, 4- and 8-bit palettes, 8-bit gray, 16-bit, colour with and without alpha,
// floating point) and its variants (compressions, interlaced and progressive, tiled, several
// pages, metadata with dates, thumbnails); each also cut short at several offsets and with
// damaged bytes in its pixel data. Reproducible: the same bytes on every call.
std::vector<CorpusInput> MakeParityCorpus();

// The same pictures, whole, only: what the tool must decode as it always did.
std::vector<CorpusInput> MakeWholePictures();

#endif
