#include "imaging/diagnostics.h"

#include <cstdarg>
#include <cstdio>

void ReportError(const char* format, ...) {
  std::fputs("lumivane: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}
