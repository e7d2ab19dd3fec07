#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "imaging/library_messages.h"

namespace {

bool quiet = false;

// What libtiff reported while a TiffReportsRecorded lives. Filled from inside libtiff,
// perhaps with memory exhausted: fixed storage, nothing allocated.
struct TiffReports {
  bool recording = false;
  int errors = 0;
  int warnings = 0;
  char firstError[256] = {};
};
TiffReports tiffReports;
// libtiff may report from several threads at once, as the pieces of a strip are encoded.
std::mutex tiffReportsLock;

// The last report printed while a LibraryReportKept lives.
struct KeptReport {
  bool keeping = false;
  char text[256] = {};
};
KeptReport keptReport;

void RecordTiffReport(const char* module, const char* format, va_list arguments, bool error) {
  const std::lock_guard<std::mutex> hold(tiffReportsLock);
  if (!tiffReports.recording) return;
  if (!error) {
    ++tiffReports.warnings;
    return;
  }
  if (tiffReports.errors++ != 0) return;
  char* text = tiffReports.firstError;
  const std::size_t room = sizeof tiffReports.firstError;
  int used = 0;
  if (module != nullptr && *module != '\0') used = std::snprintf(text, room, "%s: ", module);
  if (used < 0 || static_cast<std::size_t>(used) >= room) used = 0;
  std::vsnprintf(text + used, room - static_cast<std::size_t>(used),
                 format != nullptr ? format : "", arguments);
}

extern "C" void RecordTiffError(const char* module, const char* format, va_list arguments) {
  RecordTiffReport(module, format, arguments, true);
}

extern "C" void RecordTiffWarning(const char* module, const char* format, va_list arguments) {
  RecordTiffReport(module, format, arguments, false);
}

}  // namespace

LibraryMessagesMuted::LibraryMessagesMuted() : previous_(quiet) { quiet = true; }
LibraryMessagesMuted::~LibraryMessagesMuted() { quiet = previous_; }

TiffReportsRecorded::TiffReportsRecorded() {
  const std::lock_guard<std::mutex> hold(tiffReportsLock);
  tiffReports = TiffReports{true};
}
TiffReportsRecorded::~TiffReportsRecorded() {
  const std::lock_guard<std::mutex> hold(tiffReportsLock);
  tiffReports.recording = false;
}
LibraryReportKept::LibraryReportKept() { keptReport = KeptReport{true}; }
LibraryReportKept::~LibraryReportKept() { keptReport.keeping = false; }
const char* LibraryReportKept::last() const { return keptReport.text; }

int TiffReportsRecorded::errors() const { return tiffReports.errors; }
int TiffReportsRecorded::warnings() const { return tiffReports.warnings; }
const char* TiffReportsRecorded::firstError() const { return tiffReports.firstError; }

void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
  if (quiet) return;
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fputs("\n*** ", stdout);
  std::fputs(name != nullptr ? name : "(null)", stdout);
  std::fputs(" Format\n", stdout);
  // Printed as it stands: a '%' in the message is text, not a conversion.
  std::fputs(message != nullptr ? message : "", stdout);
  std::fputs(" ***\n", stdout);
  if (keptReport.keeping) {
    std::snprintf(keptReport.text, sizeof keptReport.text, "%s", message != nullptr ? message : "");
  }
}

void RegisterLibraryMessages() {
  FreeImage_SetOutputMessage(ReportLibraryMessage);
  // FreeImage reads and writes TIFF through the system's libtiff, whose default handlers
  // print on standard error for every unknown tag; FreeImage reports what matters of a
  // load itself. What libtiff says is only recorded, for the save to check: FreeImage
  // ignores the encoder's failures. (libtiff calls these plain handlers for every report,
  // with or without a TIFF at hand.)
  TIFFSetErrorHandler(RecordTiffError);
  TIFFSetWarningHandler(RecordTiffWarning);
}
