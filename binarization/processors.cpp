// How many threads the kernel may use: what the operating system lets this process run on.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "binarization/sauvola_kernel.h"

namespace {

int AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // More processors than a cpu_set_t holds: those online.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, 1 << 16)) : 1;
}

// The processors that a cgroup v2 cpu.max file allows ("max 100000" or "quota period"),
// rounded up; 0 where it sets no limit or cannot be read.
int QuotaOf(const std::string& directory) {
  std::ifstream file(directory + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long microseconds = 0;
  std::istringstream(quota) >> microseconds;
  if (microseconds <= 0) return 0;
  return static_cast<int>(std::min<long long>((microseconds + period - 1) / period, 1 << 16));
}

// The smallest quota on the way from this process's cgroup up to the root of the
// hierarchy; 0 for none.
int CgroupQuota() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    if (line.compare(0, 3, "0::") != 0) continue;  // the unified hierarchy's line
    std::string path = line.substr(3);
    int smallest = 0;
    for (;;) {
      const int quota = QuotaOf("/sys/fs/cgroup" + path);
      if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
      const std::size_t slash = path.find_last_of('/');
      if (path.empty() || path == "/" || slash == std::string::npos) break;
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return smallest;
  }
  return 0;
}

}  // namespace

int UsableProcessors() {
  static const int usable = [] {
    const int affinity = std::max(AffinityCount(), 1);
    const int quota = CgroupQuota();
    return quota > 0 ? std::min(affinity, quota) : affinity;
  }();
  return usable;
}

int ThreadsFor(std::int64_t width, std::int64_t height, int asked, int usable) {
  std::int64_t threads = asked;
  if (asked <= 0) {
    const std::int64_t pixels =
        std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0);
    threads = static_cast<std::int64_t>(
        std::sqrt(static_cast<double>(pixels / kSauvolaThreadCostPixels)));
  }
  return static_cast<int>(
      std::max<std::int64_t>(std::min<std::int64_t>({usable, threads, height}), 1));
}

int DefaultSauvolaThreads(int width, int height) {
  return ThreadsFor(width, height, 0, UsableProcessors());
}
