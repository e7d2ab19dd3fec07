// The thread count the environment sets, and the control groups' quota, read alone and
// through a whole run of the tool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binarization/bands.h"
#include "binarization/sauvola/sauvola_kernel.h"
#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "system/processors.h"
#include "tool/threads.h"

namespace {

TEST(ThreadSetting, OnlyAPositiveWholeNumberForcesACount) {
  struct Case {
    const char* text;
    int threads;
  };
  for (const Case& c :
       {Case{"1", 1}, Case{"7", 7}, Case{"0012", 12}, Case{"2147483647", 2147483647}, Case{"0", 0},
        Case{"", 0}, Case{"-3", 0}, Case{"+3", 0}, Case{" 3", 0}, Case{"3 ", 0}, Case{"3x", 0},
        Case{"2.5", 0}, Case{"2147483648", 0}, Case{"99999999999999999999", 0}, Case{"many", 0}}) {
    EXPECT_EQ(ParseThreadCount(c.text), c.threads) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParseThreadCount(nullptr), 0);
}

TEST(ThreadSetting, ReadFromTheEnvironment) {
  const char* before = std::getenv("LUMIVANE_THREADS");
  const std::string saved = before != nullptr ? before : "";
  setenv("LUMIVANE_THREADS", "5", 1);
  EXPECT_EQ(ThreadsFromEnvironment(), 5);
  unsetenv("LUMIVANE_THREADS");
  EXPECT_EQ(ThreadsFromEnvironment(), 0);
  if (before != nullptr) setenv("LUMIVANE_THREADS", saved.c_str(), 1);
}

TEST(ThreadSetting, QuotaInProcessorsIsRoundedUp) {
  struct Case {
    long long quota;
    long long period;
    int processors;
  };
  for (const Case& c :
       {Case{200000, 100000, 2}, Case{250000, 100000, 3}, Case{50000, 100000, 1},
        Case{1, 1000000, 1}, Case{-1, 100000, 0}, Case{0, 100000, 0}, Case{100000, 0, 0}}) {
    EXPECT_EQ(QuotaProcessors(c.quota, c.period), c.processors) << c.quota << " / " << c.period;
  }
}

// The control groups' quotas found where mountinfo says their hierarchies are: the
// unified hierarchy's cpu.max and the version 1 cpu controller's pair of files, in the
// process's group and those above it, the least of them; hierarchies without the cpu
// controller, and groups that set nothing, count for nothing.
TEST(ThreadSetting, CgroupQuotaIsTheLeastOnTheWayUpInEitherVersion) {
  const TemporaryDirectory dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir.File(name)).parent_path());
    std::ofstream(dir.File(name)) << text;
  };
  const std::string unified = dir.File("unified");
  const std::string cpu = dir.File("cpu");
  const std::string memory = dir.File("memory");
  const std::string mounts = "30 25 0:26 / " + unified +
                             " rw,nosuid shared:4 - cgroup2 cgroup2 rw\n" + "31 25 0:27 / " +
                             memory + " rw - cgroup cgroup rw,memory\n" + "32 25 0:28 /docker/c1 " +
                             cpu + " rw,nosuid master:7 - cgroup cgroup rw,cpu,cpuacct\n";
  write("mountinfo", mounts);
  write("unified/job/step/cpu.max", "max 100000\n");
  write("unified/job/cpu.max", "450000 100000\n");
  write("memory/job/cpu.cfs_quota_us", "100000\n");  // not the cpu controller's: ignored
  write("memory/job/cpu.cfs_period_us", "100000\n");
  write("cpu/cpu.cfs_quota_us", "-1\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  write("cpu/batch/cpu.cfs_quota_us", "250000\n");
  write("cpu/batch/cpu.cfs_period_us", "100000\n");
  struct Case {
    const char* groups;
    int processors;
  };
  for (const Case& c : {
           Case{"0::/job/step\n", 5},                                  // 4.5, from the parent
           Case{"0::/\n", 0},                                          // the root sets none
           Case{"4:cpu,cpuacct:/docker/c1/batch\n", 3},                // version 1, below the root
           Case{"4:cpu,cpuacct:/docker/c1\n", 0},                      // -1: none
           Case{"5:memory:/job\n", 0},                                 // no cpu controller
           Case{"4:cpu,cpuacct:/docker/c1/batch\n0::/job/step\n", 3},  // the least of both
       }) {
    write("cgroup", c.groups);
    EXPECT_EQ(CgroupQuotaProcessors(dir.File("mountinfo"), dir.File("cgroup")), c.processors)
        << c.groups;
  }
  EXPECT_EQ(CgroupQuotaProcessors(dir.File("none"), dir.File("cgroup")), 0);
  // mountinfo writes a space, a tab, a line's end and a backslash in a path as octal escapes.
  write("spaced mountinfo",
        "30 25 0:26 / " + dir.File("cgroup\\040two\\134") + " rw - cgroup2 cgroup2 rw\n");
  write("cgroup two\\/job/cpu.max", "150000 100000\n");
  write("cgroup", "0::/job\n");
  EXPECT_EQ(CgroupQuotaProcessors(dir.File("spaced mountinfo"), dir.File("cgroup")), 2);
}

// Inside the tool's sandbox, with any setting, the result is the oracle's.
TEST(ThreadSetting, TheToolDecidesAlikeWhateverTheSetting) {
  TemporaryDirectory dir;
  const GrayPicture gray = RandomPicture(61, 47, 12);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, MakeGrayBitmap(gray).get(), dir.File("page.png").c_str(), 0));
  const std::vector<std::uint8_t> expected = OracleSauvola(gray, 9, 0.25);
  for (const char* setting : {"1", "3", "7", "47", "500", "0", "lots"}) {
    ProcessLimits limits;
    limits.environment = {{"LUMIVANE_THREADS", setting}};
    const ProcessResult result =
        RunProcess({LUMIVANE_BINARY, "page.png", "9", "0.25"}, dir.path(), limits);
    EXPECT_EQ(result.status, 0) << setting;
    EXPECT_EQ(result.err, "") << setting;
    const Picture output(FreeImage_Load(FIF_TIFF, dir.File("filtered.tif").c_str(), 0));
    ASSERT_TRUE(output) << setting;
    EXPECT_EQ(ReadBits(output.get()), expected) << setting;
  }
}

}  // namespace
