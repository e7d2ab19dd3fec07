#include "tool/threads.h"

#include <climits>
#include <cstdlib>

#include "binarization/sauvola/sauvola_kernel.h"
#include "system/processors.h"

int ParseThreadCount(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long long count = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    count = count * 10 + (*c - '0');
    if (count > INT_MAX) return 0;
  }
  return static_cast<int>(count);
}

int ThreadsFromEnvironment() { return ParseThreadCount(std::getenv("LUMIVANE_THREADS")); }

int ThreadsForPage(int width, int height) {
  return ThreadsFor(width, height, ThreadsFromEnvironment(), UsableProcessors());
}
