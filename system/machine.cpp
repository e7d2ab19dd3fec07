#include "system/machine.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include "binarization/sauvola_kernel.h"

double MemoryAvailableBytes() {
  // Fixed for the life of the process, its limit being set as it starts: found once, so
  // that a confined decoder need not ask the kernel again.
  static const double available = [] {
    double bytes = 0;
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
      bytes = (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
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
}
