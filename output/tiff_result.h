#ifndef LUMIVANE_OUTPUT_TIFF_RESULT_H
#define LUMIVANE_OUTPUT_TIFF_RESULT_H

// output/: the result, written all or nothing. What is where:
//   tiff_result.h     PageOutput: the pages added one after the other, each read back, then
//                     committed under the output's name.
//   replacement.h     The atomic replacement of a file: the temporary file beside it, the
//                     output's directory, and the names that lead to a descriptor.
//   g4_strip.h        A one-bit page encoded as a Group 4 strip band by band, on threads.
//   g4_rows.h         The row encoder that g4_strip.h runs.

#include <FreeImage.h>

#include <memory>

#include "output/g4_strip.h"

// The result of a run, its pages added one after the other, written as they come to a
// temporary file beside the output and given the output's name only by Commit, once every
// page is in: all or nothing, as SaveOutputImage saves one picture. Destroyed without a
// successful Commit, it leaves the output as it was and no file behind.
//
// A result of one page is the very file that SaveOutputImage writes. One of several pages
// is a TIFF with a directory for each page, in order, each encoded as a single page is
// (one bit, CCITT Group 4, min-is-black, the page's own resolution), marked as a page of
// the document with its number and the page count. Only the page being added is held in
// memory.
class PageOutput {
 public:
  // A result of pageCount pages (at least 1) to be named outputName, which must outlive
  // the object, each page's strip encoded on up to threads threads, no more than the usable
  // processors (0: as many as pay for a binarizer on the page; ThreadsFor). A failure to create the
  // file, or to find memory for the object's own state, is named on standard error by the first
  // Add. With a destination descriptor (not -1), which stays the caller's, the result is made in
  // memory and Commit writes it there once checked; outputName then only names it in
  // messages.
  PageOutput(const char* outputName, int pageCount, int destination = -1, int threads = 0);
  ~PageOutput();
  PageOutput(const PageOutput&) = delete;
  PageOutput& operator=(const PageOutput&) = delete;

  // Writes the next page, a one-bit picture with palette entry 0 black and 1 white, as
  // BinarizeSauvola makes it; it stays the caller's. Returns false after naming the cause
  // on standard error; every later Add and Commit then fail.
  bool Add(FIBITMAP* page);
  // The same for a page whose strip was encoded as it was binarized (encoded, which told of
  // page's bands); where that encoding failed, the page is encoded here.
  bool Add(FIBITMAP* page, G4StripOfBands* encoded);

  // With every page added: checks the file, puts it on the disk and gives it the output's
  // name. Returns false after naming the cause on standard error, the output left as it was.
  bool Commit();

  struct Writer;

 private:
  const char* outputName_;
  std::unique_ptr<Writer> writer_;  // null when its memory could not be had
};

// Saves picture as a TIFF (the library's default settings) named outputName, all or
// nothing: it is written to a new file in the same directory, unnamed where the file
// system allows, checked, flushed to the disk and only then given outputName. Returns false
// after naming the cause on standard error; outputName is then left as it was and no
// temporary file remains, nor after any signal whose default action ends the process.
bool SaveOutputImage(FIBITMAP* picture, const char* outputName);

#endif
