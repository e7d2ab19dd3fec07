#ifndef LUMIVANE_IMAGING_LIBRARY_MESSAGES_H
#define LUMIVANE_IMAGING_LIBRARY_MESSAGES_H

#include <FreeImage.h>

// The library's output-message callback: prints each report on standard output framed as
// "\n*** <format name> Format\n<message> ***\n". The message is printed literally.
void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message);

// While one exists, ReportLibraryMessage prints nothing: for the tool's own look-ahead
// calls into the library, whose reports the real call that follows will make again.
class LibraryMessagesMuted {
 public:
  LibraryMessagesMuted();
  ~LibraryMessagesMuted();
  LibraryMessagesMuted(const LibraryMessagesMuted&) = delete;
  LibraryMessagesMuted& operator=(const LibraryMessagesMuted&) = delete;

 private:
  bool previous_;
};

// While one exists (one at a time), the text of the last report that ReportLibraryMessage
// printed is kept, cut to a few hundred bytes: the library's word on why a load failed.
class LibraryReportKept {
 public:
  LibraryReportKept();
  ~LibraryReportKept();
  LibraryReportKept(const LibraryReportKept&) = delete;
  LibraryReportKept& operator=(const LibraryReportKept&) = delete;

  // The last report's message, empty if none came.
  const char* last() const;
};

// Installs ReportLibraryMessage with the library and silences libtiff's own handlers, which
// would otherwise write to standard error behind the reporter's back. libtiff's reports go
// to a TiffReportsRecorded while one exists, and nowhere otherwise.
void RegisterLibraryMessages();

// While one exists (one at a time), every error and warning that libtiff reports is
// counted and the first error's text kept, still printed nowhere: FreeImage does not check
// what its TIFF encoder returns, so these are the only word of its failures.
class TiffReportsRecorded {
 public:
  TiffReportsRecorded();
  ~TiffReportsRecorded();
  TiffReportsRecorded(const TiffReportsRecorded&) = delete;
  TiffReportsRecorded& operator=(const TiffReportsRecorded&) = delete;

  int errors() const;
  int warnings() const;
  // "<module>: <message>" of the first error, cut to a few hundred bytes; empty if none.
  const char* firstError() const;
};

#endif
