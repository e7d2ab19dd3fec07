#ifndef LUMIVANE_SYSTEM_PROCESSORS_H
#define LUMIVANE_SYSTEM_PROCESSORS_H

// The processors this process may use and the threads it shares them with, as the operating
// system tells them.

#include <string>

// The processors this process may run on: its CPU affinity, capped by any CPU quota of its
// control groups (cgroup v2 cpu.max, or cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us,
// rounded up; the least on the way up from the process's group). At least 1; found once
// per process.
int UsableProcessors();

// The processors that quota microseconds of processor time every period allow, rounded up:
// 0 for no quota (a quota or period of 0 or less).
int QuotaProcessors(long long quota, long long period);

// The least CPU quota, in processors, of the control groups that the cgroup file (as
// /proc/self/cgroup) names, found where the mountinfo file (as /proc/self/mountinfo) says
// their hierarchies are mounted: the unified one's cpu.max, or cpu.cfs_quota_us of the
// version 1 hierarchy that has the cpu controller, in each group's directory and those
// above it up to the mount. 0 for none.
int CgroupQuotaProcessors(const std::string& mountinfo, const std::string& cgroup);

// The threads of other processes that were running or waiting for a processor when first
// asked (/proc/stat's procs_running, less the caller), in proportion to this process's share
// of the machine's processors: those its threads would share the processors with. Found
// once per process, before the tool confines itself; 0 when unknown.
int OtherRunnableThreads();

#endif
