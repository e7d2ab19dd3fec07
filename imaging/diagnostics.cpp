#include "imaging/diagnostics.h"

#include <cstdarg>
#include <cstdio>

void ReportError(const char* format, ...) {
  // What standard output holds so far comes first where both streams go to one file.
  std::fflush(stdout);
  std::fputs("lumivane: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}
