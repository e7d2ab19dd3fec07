// The checks of the save, each against a fault that only it catches, injected into the tool
// by a preloaded stand-in for the calls concerned: whatever the fault, the run fails with its
// cause, the earlier filtered.tif stays as it was and nothing else is left.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/tool_process.h"

namespace {

constexpr const char* kPrevious = "the earlier result";

struct Case {
  const char* name;
  const char* fault;  // LUMIVANE_SAVE_FAULT
  int pages;          // of the input: 1 is FreeImage's encoder, more the tool's own
  const char* err;    // the line on standard error, up to any detail in parentheses
};

class SaveRun : public testing::Test {
 protected:
  void SaveInput(int pages) {
    if (pages == 1) {
      const Picture picture = MakeGrayBitmap(RandomPicture(45, 30, 7));
      ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), dir_.File("in.png").c_str(), 0));
      input_ = "in.png";
      return;
    }
    std::vector<GrayPicture> document;
    for (int page = 0; page < pages; ++page) {
      document.push_back(RandomPicture(45, 30, static_cast<unsigned>(page)));
    }
    ASSERT_TRUE(WriteGrayPages(dir_.File("in.tif"), document));
    input_ = "in.tif";
  }

  // The tool on the input through the stand-in; with closedError, with standard error
  // closed by a shell.
  ProcessResult Run(const char* fault, unsigned refusals = 0, bool closedError = false) {
    ProcessLimits limits;
    limits.refusals = refusals;
    limits.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                          {"LUMIVANE_SAVE_FAULT", fault},
                          // The stand-in comes before a sanitizer's runtime.
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    if (closedError) {
      return RunProcess(
          {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-", LUMIVANE_BINARY, input_, "31", "0.2"},
          dir_.path(), limits);
    }
    return RunProcess({LUMIVANE_BINARY, input_, "31", "0.2"}, dir_.path(), limits);
  }

  TemporaryDirectory dir_;
  std::string input_;
};

class SaveFault : public SaveRun, public testing::WithParamInterface<Case> {};

TEST_P(SaveFault, FailsTheRunAndKeepsTheEarlierResult) {
  const Case& c = GetParam();
  SaveInput(c.pages);
  // Without the fault, the same run succeeds through the stand-in.
  const ProcessResult clean = Run("none");
  ASSERT_EQ(clean.status, 0) << clean.err;
  std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << kPrevious;
  const ProcessResult result = Run(c.fault);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", input_}));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SaveFault,
    testing::Values(
        Case{"FsyncFails", "fsync", 1, "lumivane: cannot save filtered.tif: Input/output error\n"},
        Case{"FsyncFailsForPages", "fsync", 2,
             "lumivane: cannot save filtered.tif: Input/output error\n"},
        Case{"WrittenFileLostItsTail", "lost-tail", 1,
             "lumivane: cannot save filtered.tif: the written file does not hold the picture"},
        Case{"WrittenPagesLostTheirTail", "lost-tail", 2,
             "lumivane: cannot save filtered.tif: the written file does not hold the picture"},
        Case{"WrittenFileHasAnotherWidth", "wrong-width", 1,
             "lumivane: cannot save filtered.tif: the written file does not hold the picture\n"},
        Case{"WrittenPagesHaveAnotherWidth", "wrong-width", 2,
             "lumivane: cannot save filtered.tif: the written file does not hold the picture\n"},
        Case{"WrittenFileHasAnExtraPage", "extra-page", 1,
             "lumivane: cannot save filtered.tif: the written file does not hold the picture\n"},
        Case{"WrittenPagesHaveAnExtraPage", "extra-page", 3,
             "lumivane: cannot save filtered.tif: the written file does not hold the picture\n"},
        Case{"EncoderReportsAnError", "tiff-error", 1,
             "lumivane: cannot save filtered.tif: the encoder failed (TIFFWriteRawStrip: "
             "injected fault)\n"},
        Case{"PageEncoderReportsAnError", "tiff-error", 2,
             "lumivane: cannot save filtered.tif: the encoder failed (TIFFWriteRawStrip: "
             "injected fault)\n"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The rename that gives the result its name is made durable too: the directory that holds it
// is flushed after it, and the result is flushed before, whichever way the file got its
// name (unnamed, then linked; or named from the start).
TEST_F(SaveRun, TheResultAndThenItsDirectoryAreFlushedAroundTheRename) {
  struct stat directory {};
  ASSERT_EQ(stat(dir_.path().c_str(), &directory), 0);
  const std::string expected = "fsync of a file\nrename\nfsync of the directory " +
                               std::to_string(directory.st_dev) + ":" +
                               std::to_string(directory.st_ino) + "\n";
  for (const int pages : {1, 2}) {
    SCOPED_TRACE(pages);
    SaveInput(pages);
    for (const unsigned refusals : {0u, static_cast<unsigned>(kRefuseUnnamedFiles)}) {
      const ProcessResult result = Run("tell-syncs", refusals);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, expected) << "refusals " << refusals;
      EXPECT_EQ(result.status, 0);
    }
    ASSERT_EQ(std::remove(dir_.File(input_).c_str()), 0);
  }
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"filtered.tif"});
}

// A device that a regular file replaces between the run's look at the name and its opening
// is never written in place: the file is replaced whole, as any regular file is, and none of
// what it held is left.
TEST_F(SaveRun, FileThatTookADevicesPlaceIsReplacedWhole) {
  SaveInput(1);
  ASSERT_EQ(Run("none").status, 0);
  const std::string clean = ReadFile(dir_.File("filtered.tif"));
  std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << std::string(4 * clean.size(), 'x');
  struct stat before {};
  ASSERT_EQ(stat(dir_.File("filtered.tif").c_str(), &before), 0);
  const ProcessResult result = Run("device-then-file");
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ReadFile(dir_.File("filtered.tif")) == clean);
  struct stat after {};
  ASSERT_EQ(stat(dir_.File("filtered.tif").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", input_}));
}

// With standard error closed, what is written there during the save (here the stand-in's
// lines, as a library's warning or a sanitizer's report would be) goes nowhere: the file the
// save opens never takes standard error's number, and the result is whole.
TEST_F(SaveRun, ClosedStandardErrorWritesNothingIntoTheResult) {
  for (const int pages : {1, 2}) {
    SCOPED_TRACE(pages);
    SaveInput(pages);
    ASSERT_EQ(Run("none").status, 0);
    const std::string clean = ReadFile(dir_.File("filtered.tif"));
    for (const unsigned refusals : {0u, static_cast<unsigned>(kRefuseUnnamedFiles)}) {
      const ProcessResult result = Run("tell-syncs", refusals, true);
      EXPECT_EQ(result.out + result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(ReadFile(dir_.File("filtered.tif")) == clean) << "refusals " << refusals;
    }
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", input_}));
    ASSERT_EQ(std::remove(dir_.File(input_).c_str()), 0);
  }
}

TEST_F(LumivaneProcess, InputMayBeTheOutputItself) {
  SaveGray(page_, FIF_TIFF, "filtered.tif");
  const ProcessResult result = Run({"filtered.tif", "5", "0.2"});
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(result.status, 0);
  ExpectResult(OracleSauvola(page_, 5, 0.2));
  ExpectNothingWritten({"filtered.tif"});
}

TEST_F(LumivaneProcess, FailedSaveKeepsThePreviousResultAndLeavesNoTemporaryFile) {
  SaveGray(RandomPicture(400, 300, 3), FIF_PNG, "page.png");
  WritePrevious();
  ProcessLimits limits;
  limits.fileSize = 1000;  // the result of noise takes far more
  limits.ignoreFileSizeSignal = true;
  ExpectFailedRun(Run({"page.png", "31", "0.2"}, limits), "",
                  "lumivane: cannot save filtered.tif: File too large\n",
                  {"filtered.tif", "page.png"});
}

TEST_F(LumivaneProcess, FileSizeSignalDoesNotKillTheSave) {
  SaveGray(RandomPicture(400, 300, 3), FIF_PNG, "page.png");
  WritePrevious();
  ProcessLimits limits;
  limits.fileSize = 1000;
  const ProcessResult result = Run({"page.png", "31", "0.2"}, limits);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  ExpectNothingWritten({"filtered.tif", "page.png"});
}

TEST_F(LumivaneProcess, OutputNameTakenByADirectoryIsAFailedSave) {
  SaveGray(page_, FIF_PNG, "page.png");
  ASSERT_EQ(mkdir(dir_.File("filtered.tif").c_str(), 0755), 0);
  const ProcessResult result = Run({"page.png", "31", "0.2"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: Is a directory\n");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({"filtered.tif", "page.png"});
}

TEST_F(LumivaneProcess, NewResultGetsTheUmasksPermissions) {
  SaveGray(page_, FIF_PNG, "page.png");
  const mode_t previous = umask(027);
  const ProcessResult result = Run({"page.png", "31", "0.2"});
  umask(previous);
  ASSERT_EQ(result.status, 0);
  struct stat info {};
  ASSERT_EQ(stat(dir_.File("filtered.tif").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// The save under an address-space limit: at every limit a run either writes the whole
// result, byte for byte what an unlimited run writes, or fails and leaves everything as it
// was. Bisection finds the least limit at which the run succeeds; below it the binarizer
// gives out. The save needs no more than the binarization: the strip is encoded as the
// bands are decided, and where the pieces cannot be joined (or encoded) for lack of room,
// libtiff codes the rows one by one into the strip alone, so that the steps just above
// the binarizer's limit cross the save's own allocations and their fallback, whose result
// must still be the whole file.
TEST_F(LumivaneProcess, SaveOutOfMemoryNeverReportsSuccessWithoutTheWholeResult) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // An A4 page at 300 dpi; uncompressed, so that each try is quick.
  SaveGray(TwoLevelPicture(2480, 3508, 40, 220, 9), FIF_BMP, "page.bmp");
  ASSERT_EQ(Run({"page.bmp", "31", "0.2"}).status, 0);
  const std::string whole = ReadFile(dir_.File("filtered.tif"));
  ASSERT_GT(whole.size(), 1000u);
  // Runs under a limit in kilobytes, checks what the run left, and returns its status.
  const auto runUnder = [&](rlim_t kilobytes, std::string* err) {
    WritePrevious();
    ProcessLimits limits;
    limits.addressSpace = kilobytes * 1024;
    const ProcessResult result = Run({"page.bmp", "31", "0.2"}, limits);
    if (err != nullptr) *err = result.err;
    const std::string left = ReadFile(dir_.File("filtered.tif"));
    if (result.status == 0) {
      EXPECT_TRUE(left == whole) << "success at " << kilobytes << " KB, but filtered.tif holds "
                                 << left.size() << " bytes, not the " << whole.size()
                                 << " expected";
    } else {
      EXPECT_EQ(left, kPrevious) << kilobytes << " KB";
    }
    ExpectNothingWritten({"filtered.tif", "page.bmp"});
    return result.status;
  };
  rlim_t low = 1024;  // not even the libraries load
  rlim_t high = 4 << 20;
  ASSERT_EQ(runUnder(high, nullptr), 0);
  while (high - low > 4) {
    const rlim_t middle = (low + high) / 2;
    (runUnder(middle, nullptr) == 0 ? high : low) = middle;
  }
  // Down from there in small steps: a run that fails says that the binarizer or the save
  // gave out, until the binarizer does.
  bool binarizerGaveOut = false;
  for (rlim_t kilobytes = high - 4; kilobytes > high - 8192 && !binarizerGaveOut; kilobytes -= 32) {
    std::string err;
    if (runUnder(kilobytes, &err) == 0) continue;
    binarizerGaveOut = err.rfind("lumivane: not enough memory to binarize", 0) == 0;
    if (!binarizerGaveOut) {
      EXPECT_EQ(err.rfind("lumivane: cannot save filtered.tif: ", 0), 0u)
          << kilobytes << " KB: " << err;
    }
  }
  EXPECT_TRUE(binarizerGaveOut);
}

// Whether the run with this pid is in the middle of its save in directory (a canonical
// path): its temporary file has appeared there, or it holds an unnamed file there.
bool SaveUnderWay(const std::string& directory, pid_t pid) {
  std::error_code error;
  namespace fs = std::filesystem;
  for (fs::directory_iterator entry(directory, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    if (entry->path().filename().string().rfind(".filtered.tif.", 0) == 0) return true;
  }
  const std::string unnamed = directory + "/#";
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code gone;
    if (fs::read_symlink(entry->path(), gone).string().rfind(unnamed, 0) == 0) return true;
  }
  return false;
}

// Runs the tool on input in directory and sends it signalNumber in the middle of the save.
ProcessResult SignalDuringTheSave(const std::string& input, const std::string& directory,
                                  ProcessLimits limits, int signalNumber, bool* sent) {
  const std::string place = std::filesystem::canonical(directory).string();
  std::atomic<pid_t> pid{0};
  limits.started = [&pid](pid_t started) { pid = started; };
  return RunProcessAndSignal(
      {LUMIVANE_BINARY, input, "31", "0.2"}, directory, limits,
      [&] { return pid != 0 && SaveUnderWay(place, pid); }, signalNumber, sent);
}

// Where the file system offers no unnamed files, the save writes a named temporary file:
// every signal whose default ends the process removes it on the way out, and the previous
// result stays. The signal comes as soon as the file is seen, wherever the save then is; the
// preloaded stand-in holds the save in its flush until a signal comes, so that however
// loaded the machine, no save ends before the signal is sent.
TEST_F(LumivaneProcess, EndingSignalDuringANamedSaveLeavesNothingBehind) {
  // Noise compresses badly: its result takes a while to encode and write.
  SaveGray(RandomPicture(3000, 3000, 5), FIF_BMP, "noise.bmp");
  ProcessLimits limits;
  limits.refusals = kRefuseUnnamedFiles;
  limits.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                        {"LUMIVANE_SAVE_FAULT", "held-fsync"},
                        // The stand-in comes before a sanitizer's runtime.
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  // The real-time signals from the first: valgrind keeps the last ones for itself. SIGPIPE
  // and SIGXFSZ are ignored, so that a write into a closed pipe or past the file-size limit
  // fails instead.
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU,
                           SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signalNumber));
    WritePrevious();
    bool sent = false;
    const ProcessResult result =
        SignalDuringTheSave("noise.bmp", dir_.path(), limits, signalNumber, &sent);
    ASSERT_TRUE(sent) << "the save ended before the signal could be sent";
    EXPECT_EQ(result.signal, signalNumber);
    EXPECT_TRUE(ReadFile(dir_.File("filtered.tif")) == kPrevious);
    ExpectNothingWritten({"filtered.tif", "noise.bmp"});
  }
}

// A FIFO (or a device) that takes the result's name while the save is under way stays: the
// save, which found a regular file there as the run began, replaces only a regular file. The
// stand-in holds the save in its flush until the FIFO is there.
TEST_F(LumivaneProcess, FifoThatTakesTheNameDuringTheSaveStays) {
  SaveGray(page_, FIF_PNG, "page.png");
  ProcessLimits limits;
  limits.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                        {"LUMIVANE_SAVE_FAULT", "fifo-wait"},
                        // The stand-in comes before a sanitizer's runtime.
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  const std::string place = std::filesystem::canonical(dir_.path()).string();
  for (const unsigned refusals : {0u, static_cast<unsigned>(kRefuseUnnamedFiles)}) {
    SCOPED_TRACE(refusals);
    WritePrevious();
    limits.refusals = refusals;
    std::atomic<pid_t> pid{0};
    limits.started = [&pid](pid_t started) { pid = started; };
    // Put in place in one step, as soon as the save is under way; the signal, 0, is none.
    const auto fifoInPlace = [&] {
      if (pid == 0 || !SaveUnderWay(place, pid)) return false;
      return mkfifo(dir_.File("fifo").c_str(), 0644) == 0 &&
             std::rename(dir_.File("fifo").c_str(), dir_.File("filtered.tif").c_str()) == 0;
    };
    bool placed = false;
    const ProcessResult result = RunProcessAndSignal({LUMIVANE_BINARY, "page.png", "7", "0.2"},
                                                     dir_.path(), limits, fifoInPlace, 0, &placed);
    ASSERT_TRUE(placed);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: File exists\n");
    EXPECT_EQ(result.status, 1);
    struct stat info {};
    ASSERT_EQ(lstat(dir_.File("filtered.tif").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "page.png"}));
    ASSERT_EQ(unlink(dir_.File("filtered.tif").c_str()), 0);
  }
}

// Where the file system offers unnamed files, the result has no name until it is
// complete: not even SIGKILL in the middle of the save leaves anything behind. On the
// test's own file system and on a tmpfs, whose saves are over too soon to be caught at
// them unless the disk is slow: the preloaded stand-in makes each flush wait.
TEST_F(LumivaneProcess, KillDuringTheSaveLeavesNothingBehind) {
  SaveGray(RandomPicture(3000, 3000, 5), FIF_BMP, "noise.bmp");
  ProcessLimits slowDisk;
  slowDisk.environment = {{"LD_PRELOAD", LUMIVANE_SAVE_FAULTS},
                          {"LUMIVANE_SAVE_FAULT", "slow-fsync"},
                          // The stand-in comes before a sanitizer's runtime.
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  const TemporaryDirectory mountPoint;
  const MountedDirectory mounted(mountPoint.File("tmpfs"), "size=64m");
  std::vector<std::string> places = {dir_.path()};
  if (mounted.mounted()) places.push_back(mountPoint.File("tmpfs"));
  int tried = 0;
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    const int probe = open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe < 0) continue;  // a file system without them: the named save's test covers it
    close(probe);
    for (int signalNumber : {SIGKILL, SIGTERM}) {
      std::ofstream(place + "/filtered.tif", std::ios::binary) << kPrevious;
      bool sent = false;
      const ProcessResult result =
          SignalDuringTheSave(dir_.File("noise.bmp"), place, slowDisk, signalNumber, &sent);
      ASSERT_TRUE(sent) << "the save ended before the signal could be sent";
      EXPECT_EQ(result.signal, signalNumber);
      EXPECT_TRUE(ReadFile(place + "/filtered.tif") == kPrevious);
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(place)) {
        if (entry.path().filename() != "noise.bmp")
          left.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{"filtered.tif"});
      ++tried;
    }
  }
  if (tried == 0) GTEST_SKIP() << "no file system here offers unnamed files";
}

// Where an unnamed file cannot be made, or not given a name, the save takes the next way: a
// link through the descriptor, through /proc, a copy into a named file, or a named file
// from the start. Each way alone gives the whole result; with none left the save fails
// and leaves everything as it was.
TEST_F(LumivaneProcess, SaveTakesTheNextWayWhereUnnamedFilesFail) {
  SaveGray(page_, FIF_PNG, "page.png");
  constexpr unsigned kNoNaming = kRefuseEmptyPathLinks | kRefuseFollowingLinks | kRefuseSendfile;
  struct Case {
    const char* way;
    unsigned refusals;
    const char* err;
  };
  const Case cases[] = {
      {"a link through the descriptor", kRefuseFollowingLinks | kRefuseSendfile, ""},
      {"a link through /proc", kRefuseEmptyPathLinks | kRefuseSendfile, ""},
      {"a copy into a named file", kRefuseEmptyPathLinks | kRefuseFollowingLinks, ""},
      {"a named file from the start", kRefuseUnnamedFiles | kNoNaming, ""},
      {"none", kNoNaming, "lumivane: cannot save filtered.tif: Function not implemented\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    WritePrevious();
    ProcessLimits limits;
    limits.refusals = c.refusals;
    const ProcessResult result = Run({"page.png", "7", "0.2"}, limits);
    if (*c.err != '\0') {
      ExpectFailedRun(result, "", c.err, {"filtered.tif", "page.png"});
      continue;
    }
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(result.status, 0);
    ExpectResult(OracleSauvola(page_, 7, 0.2));
    ExpectNothingWritten({"filtered.tif", "page.png"});
  }
}

// The input is read once, whatever it is: through a pipe, a FIFO or a device it gives what
// the same bytes in a regular file give.
TEST_F(LumivaneProcess, PipesFifosAndDevicesGiveTheFilesResult) {
  SaveGray(page_, FIF_PNG, "page.png");
  const std::string png = ReadFile(dir_.File("page.png"));
  std::ofstream(dir_.File("cut.png"), std::ios::binary) << png.substr(0, 40);
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  const std::string tool = std::string("'") + LUMIVANE_BINARY + "'";
  struct Case {
    const char* how;
    std::string command;
    bool loads;
  };
  const Case cases[] = {
      {"pipe", "cat page.png | exec " + tool + " /dev/stdin 7 0.2", true},
      {"redirection", "exec " + tool + " /dev/stdin 7 0.2 < page.png", true},
      {"FIFO", "cat page.png > fifo & exec " + tool + " fifo 7 0.2", true},
      // The writer closes after 40 bytes: they are the whole input.
      {"FIFO cut short", "cat cut.png > fifo & exec " + tool + " fifo 7 0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::remove(dir_.File("filtered.tif").c_str());
    const ProcessResult result = RunProcess({"/bin/sh", "-c", c.command}, dir_.path());
    if (c.loads) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.status, 0);
      ExpectResult(OracleSauvola(page_, 7, 0.2));
    } else {
      const ProcessResult file = Run({"cut.png", "7", "0.2"});
      EXPECT_EQ(result.out,
                file.out.substr(0, file.out.rfind("File \"")) + "File \"fifo\" not found.\n");
      EXPECT_EQ(result.err, "lumivane: fifo" + file.err.substr(file.err.find(' ', 10)));
      EXPECT_EQ(result.status, file.status);
      EXPECT_FALSE(FileExists(dir_.File("filtered.tif")));
    }
  }
  // A character device is read to its end like a pipe: /dev/null is an empty file.
  std::ofstream(dir_.File("null"), std::ios::binary).flush();
  const ProcessResult device = Run({"/dev/null", "7", "0.2"});
  const ProcessResult empty = Run({"null", "7", "0.2"});
  EXPECT_EQ(device.err, "lumivane: /dev/null: not a picture format that can be read\n");
  EXPECT_EQ(empty.err, "lumivane: null: not a picture format that can be read\n");
  EXPECT_EQ(device.status, 1);
  EXPECT_EQ(empty.status, 1);
}

// A FIFO whose writer never writes is waited on, as any reader waits, until the caller ends
// the run; nothing is left behind.
TEST_F(LumivaneProcess, SilentFifoIsWaitedOnUntilTheRunIsEnded) {
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  WritePrevious();
  char* binary = realpath(LUMIVANE_BINARY, nullptr);
  ASSERT_NE(binary, nullptr);
  const std::string tool = binary;
  std::free(binary);
  std::atomic<pid_t> pid{0};
  ProcessLimits limits;
  limits.started = [&](pid_t started) { pid = started; };
  std::atomic<bool> waited{false};
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (pid.load() == 0) std::this_thread::yield();
    const std::string exe = "/proc/" + std::to_string(pid.load()) + "/exe";
    const auto isTool = [&] {
      std::error_code ignored;
      return std::filesystem::read_symlink(exe, ignored) == tool;
    };
    // Once the shell has become the tool (under a wrapper this takes a while), the tool
    // waits; it is ended after a moment, and killed should that fail. The process is not
    // reaped before finished is set, so its pid stays its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !isTool()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waited = isTool();
    kill(pid.load(), SIGTERM);
    for (int i = 0; i < 500 && !finished.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) kill(pid.load(), SIGKILL);
  });
  // The shell holds the FIFO open for writing and never writes.
  const std::string command = "exec 3<>fifo; exec '" + tool + "' fifo 7 0.2";
  const ProcessResult result = RunProcess({"/bin/sh", "-c", command}, dir_.path(), limits);
  finished = true;
  watcher.join();
  EXPECT_TRUE(waited.load()) << "the tool was not waiting on the FIFO";
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  ExpectNothingWritten({"fifo", "filtered.tif"});
}

TEST_F(LumivaneProcess, FullDiskKeepsThePreviousResult) {
  SaveGray(RandomPicture(2000, 2000, 8), FIF_BMP, "noise.bmp");
  const std::string disk = dir_.File("disk");
  const MountedDirectory mounted(disk, "size=256k");
  if (!mounted.mounted()) GTEST_SKIP() << mounted.reason();
  std::ofstream(disk + "/filtered.tif", std::ios::binary) << kPrevious;
  const ProcessResult result =
      RunProcess({LUMIVANE_BINARY, dir_.File("noise.bmp"), "31", "0.2"}, disk);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: No space left on device\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(disk + "/filtered.tif"), kPrevious);
  struct statvfs usage {};
  ASSERT_EQ(statvfs(disk.c_str(), &usage), 0);
  // Only the previous result is left on the small disk.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(disk)) {
    EXPECT_EQ(entry.path().filename().string(), "filtered.tif");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(LumivaneProcess, UnwritableDirectoryKeepsThePreviousResult) {
  SaveGray(page_, FIF_PNG, "page.png");
  const std::string place = dir_.File("place");
  std::string expectedCause;
  std::unique_ptr<MountedDirectory> mounted;
  if (geteuid() == 0) {
    // Root writes through any permission: a read-only file system it cannot.
    mounted = std::make_unique<MountedDirectory>(place, "size=64k");
    if (!mounted->mounted()) GTEST_SKIP() << mounted->reason();
    std::ofstream(place + "/filtered.tif", std::ios::binary) << kPrevious;
    ASSERT_EQ(mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    expectedCause = "Read-only file system";
  } else {
    ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
    std::ofstream(place + "/filtered.tif", std::ios::binary) << kPrevious;
    ASSERT_EQ(chmod(place.c_str(), 0555), 0);
    expectedCause = "Permission denied";
  }
  const ProcessResult result =
      RunProcess({LUMIVANE_BINARY, dir_.File("page.png"), "31", "0.2"}, place);
  EXPECT_EQ(result.out, "");
  // Which directory, and what would work.
  const std::string real = std::filesystem::canonical(place).string();
  EXPECT_EQ(result.err, "lumivane: cannot save filtered.tif: " + expectedCause +
                            "\nlumivane: the directory " + real +
                            ", where filtered.tif goes, cannot be written (" + expectedCause +
                            "): -o puts the result in another directory, as in lumivane -o "
                            "~/filtered.tif " +
                            dir_.File("page.png") + " 31 0.2\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(ReadFile(place + "/filtered.tif"), kPrevious);
  if (!mounted) chmod(place.c_str(), 0755);
}

// A directory that the user may not write, named by -o: which one, and -o's other use.
TEST_F(LumivaneProcess, UnwritableDirectoryOfTheOptionsFormIsNamed) {
  SaveGray(page_, FIF_PNG, "page.png");
  const std::string place = dir_.File("locked");
  ASSERT_EQ(mkdir(place.c_str(), 0555), 0);
  std::vector<std::string> argv = {LUMIVANE_BINARY, "-o", "locked/out.tif",
                                   "page.png",      "31", "0.2"};
  // Root writes through any permission, unless it has given up the power to.
  if (geteuid() == 0) {
    argv.insert(argv.begin(),
                {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"});
  }
  const ProcessResult result = RunProcess(argv, dir_.path());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lumivane: cannot save locked/out.tif: Permission denied\n"
            "lumivane: the directory " +
                place +
                ", where out.tif goes, cannot be written (Permission denied): -o puts "
                "the result in another directory\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::filesystem::is_empty(place));
  chmod(place.c_str(), 0755);
}

}  // namespace

// An output name as long as a name may be, or nearly, is saved as a shorter one is: the
// temporary file beside it, named from it, is cut to fit (never inside a UTF-8 character),
// whichever way the file gets its name, and nothing is left beside the result.
TEST_F(SaveRun, OutputNamesAsLongAsNamesMayBeAreSaved) {
  SaveInput(1);
  std::string wide;
  for (int i = 0; i < 83; ++i) wide += "\xe6\x96\x87";  // 249 bytes of UTF-8
  const std::vector<std::string> names = {std::string(235, 'a') + ".tif",
                                          std::string(242, 'b') + ".tif",
                                          std::string(251, 'c') + ".tif", wide + ".tif"};
  const unsigned refusalsTried[] = {0u, kRefuseUnnamedFiles,
                                    kRefuseEmptyPathLinks | kRefuseFollowingLinks};
  for (const std::string& name : names) {
    for (const unsigned refusals : refusalsTried) {
      SCOPED_TRACE(std::to_string(name.size()) + " bytes, refusals " + std::to_string(refusals));
      ProcessLimits limits;
      limits.refusals = refusals;
      const ProcessResult result =
          RunProcess({LUMIVANE_BINARY, "-o", name, input_, "31", "0.2"}, dir_.path(), limits);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
      EXPECT_GT(ReadFile(dir_.File(name)).size(), 8u);
      std::vector<std::string> expected = {input_, name};
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> listed = dir_.List();
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, expected);
      std::remove(dir_.File(name).c_str());
    }
  }
}
