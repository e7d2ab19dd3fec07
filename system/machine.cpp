#include "system/machine.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "system/processors.h"

namespace {

// What the kernel says can be had without pushing anything else out: MemAvailable and
// SwapFree of /proc/meminfo, in bytes; 0 when it cannot be read.
double KernelAvailableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  double kilobytes = 0;
  bool found = false;
  for (std::string line; std::getline(meminfo, line);) {
    for (const char* key : {"MemAvailable:", "SwapFree:"}) {
      if (line.rfind(key, 0) == 0) {
        kilobytes += std::strtod(line.c_str() + std::strlen(key), nullptr);
        found = true;
      }
    }
  }
  return found ? kilobytes * 1024 : 0;
}

}  // namespace

double MemoryAvailableBytes() {
  // Found once, before the tool confines itself (which hides /proc), and kept for the run:
  // the decoder, a child, inherits it and need not ask.
  static const double available = [] {
    double bytes = KernelAvailableBytes();
    struct sysinfo info {};
    if (bytes == 0 && sysinfo(&info) == 0) {
      // Without /proc: what is free now, and the free swap.
      bytes = (static_cast<double>(info.freeram) + static_cast<double>(info.bufferram) +
               static_cast<double>(info.freeswap)) *
              static_cast<double>(info.mem_unit);
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (bytes == 0 || static_cast<double>(limit.rlim_cur) < bytes)) {
      bytes = static_cast<double>(limit.rlim_cur);
    }
    return bytes;
  }();
  return available;
}

void ReadMachineFacts() {
  MemoryAvailableBytes();
  UsableProcessors();
  OtherRunnableThreads();
}
