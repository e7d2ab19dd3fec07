#include "system/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // More processors than a cpu_set_t holds: those online.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, 1 << 16)) : 1;
}

// The first two numbers of a file, as text ("max 100000" gives "max" and 100000).
bool ReadPair(const std::string& path, std::string* first, long long* second) {
  std::ifstream file(path);
  return static_cast<bool>(file >> *first >> *second);
}

long long Number(const std::string& text) {
  long long value = 0;
  std::istringstream(text) >> value;
  return value;
}

// The quota a control group's directory sets, in processors (0 for none): cgroup v2's
// cpu.max ("max 100000" or "quota period"), else cgroup v1's cpu.cfs_quota_us (-1 for none)
// over cpu.cfs_period_us.
int QuotaOf(const std::string& directory) {
  std::string quota;
  long long period = 0;
  if (ReadPair(directory + "/cpu.max", &quota, &period)) {
    return quota == "max" ? 0 : QuotaProcessors(Number(quota), period);
  }
  std::ifstream quotaFile(directory + "/cpu.cfs_quota_us");
  std::ifstream periodFile(directory + "/cpu.cfs_period_us");
  long long microseconds = 0;
  if (!(quotaFile >> microseconds) || !(periodFile >> period)) return 0;
  return QuotaProcessors(microseconds, period);
}

std::vector<std::string> Words(const std::string& line, char separator) {
  std::vector<std::string> words;
  std::string word;
  std::istringstream text(line);
  while (std::getline(text, word, separator)) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// A path as mountinfo writes it, a space, a tab, a line's end or a backslash in it as a
// backslash and three octal digits, as it is.
std::string Unescaped(const std::string& field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// Where a hierarchy is mounted: its mount point, and the directory of the hierarchy that
// the mount shows at that point.
struct Mount {
  std::string point;
  std::string root;
};

}  // namespace

int QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<long long>(quota / period + (quota % period != 0), 1 << 16));
}

int CgroupQuotaProcessors(const std::string& mountinfo, const std::string& cgroup) {
  // The unified hierarchy (cgroup2) and the version 1 hierarchy that holds the cpu
  // controller, where they are mounted.
  Mount unified;
  Mount cpu;
  std::ifstream mounts(mountinfo);
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> fields = Words(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) continue;
    const Mount mount{Unescaped(fields[4]), Unescaped(fields[3])};
    if (dash[1] == "cgroup2" && unified.point.empty()) unified = mount;
    if (dash[1] == "cgroup" && cpu.point.empty()) {
      const std::vector<std::string> options = Words(dash[3], ',');
      if (std::find(options.begin(), options.end(), "cpu") != options.end()) cpu = mount;
    }
  }
  int smallest = 0;
  std::ifstream groups(cgroup);
  for (std::string line; std::getline(groups, line);) {
    // "hierarchy:controllers:path"; the unified hierarchy's is "0::path".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::vector<std::string> controllers =
        Words(line.substr(first + 1, second - first - 1), ',');
    const bool isUnified = line.compare(0, first, "0") == 0 && controllers.empty();
    const bool hasCpu =
        std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end();
    const Mount& mount = isUnified ? unified : cpu;
    if ((!isUnified && !hasCpu) || mount.point.empty()) continue;
    // The group's path below what the mount shows.
    std::string path = line.substr(second + 1);
    if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0) {
      path = path.substr(mount.root.size());
    }
    // From the group up to the mount point: the least quota on the way.
    for (;;) {
      const int quota = QuotaOf(mount.point + path);
      if (quota > 0 && (smallest == 0 || quota < smallest)) smallest = quota;
      const std::size_t slash = path.find_last_of('/');
      if (path.empty() || path == "/" || slash == std::string::npos) break;
      path = path.substr(0, slash);
    }
  }
  return smallest;
}

int UsableProcessors() {
  static const int usable = [] {
    const int affinity = std::max(AffinityCount(), 1);
    const int quota = CgroupQuotaProcessors("/proc/self/mountinfo", "/proc/self/cgroup");
    return quota > 0 ? std::min(affinity, quota) : affinity;
  }();
  return usable;
}

int OtherRunnableThreads() {
  static const int others = [] {
    // procs_running counts the threads that run or wait for a processor, the reader among
    // them, on all the machine's processors: those on this process's share of them.
    std::ifstream stat("/proc/stat");
    long long running = 0;
    for (std::string line; std::getline(stat, line);) {
      if (line.compare(0, 14, "procs_running ") == 0) running = Number(line.substr(14));
    }
    const long online = std::max(sysconf(_SC_NPROCESSORS_ONLN), 1L);
    const long long others = std::max(running - 1, 0LL) * UsableProcessors() / online;
    return static_cast<int>(std::min<long long>(others, 1 << 16));
  }();
  return others;
}
