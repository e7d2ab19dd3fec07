#include <tiffio.h>

#include <cstdio>

#include "driver/driver.h"

namespace {
bool quiet = false;
}  // namespace

LibraryMessagesMuted::LibraryMessagesMuted() : previous_(quiet) { quiet = true; }
LibraryMessagesMuted::~LibraryMessagesMuted() { quiet = previous_; }

void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
  if (quiet) return;
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fputs("\n*** ", stdout);
  std::fputs(name != nullptr ? name : "(null)", stdout);
  std::fputs(" Format\n", stdout);
  // Printed as it stands: a '%' in the message is text, not a conversion.
  std::fputs(message != nullptr ? message : "", stdout);
  std::fputs(" ***\n", stdout);
}

void RegisterLibraryMessages() {
  FreeImage_SetOutputMessage(ReportLibraryMessage);
  // FreeImage reads TIFF through the system's libtiff, whose default handlers print on
  // standard error for every unknown tag. FreeImage reports what matters itself.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}
