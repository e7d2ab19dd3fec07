#ifndef LUMIVANE_DRIVER_DRIVER_H
#define LUMIVANE_DRIVER_DRIVER_H

#include <FreeImage.h>

#include <cstdint>

#include "driver/arguments.h"
#include "driver/diagnostics.h"
#include "driver/sandbox.h"

// Exit statuses of a run.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The fixed output name, in the current directory.
constexpr const char* kOutputName = "filtered.tif";

// Runs the whole tool on a command line (program name first) and returns the exit status.
// Prints the tool's messages on standard output and its extra diagnostics on standard error.
int RunLumivane(int argc, char** argv);

// Loads the picture at path, its format found from the content and, failing that, from the
// name. Returns the picture, owned by the caller, or null. When the library fails to load a
// recognised format it prints "File \"<path>\" not found." on standard output; when no
// readable format is found it prints nothing there and names the cause on standard error.
FIBITMAP* LoadInputImage(const char* path, int flags);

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

// Saves picture as a TIFF (the library's default settings) named outputName, all or
// nothing: it is written to a new file in the same directory, unnamed where the file
// system allows, checked, flushed to the disk and only then given outputName. Returns false
// after naming the cause on standard error; outputName is then left as it was and no
// temporary file remains, nor after any signal whose default action ends the process.
bool SaveOutputImage(FIBITMAP* picture, const char* outputName);

#endif
