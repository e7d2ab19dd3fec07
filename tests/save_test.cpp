// The checks of the save, each against a fault that only it catches, injected into the tool
// by a preloaded stand-in for the calls concerned: whatever the fault, the run fails with its
// cause, the earlier filtered.tif stays as it was and nothing else is left.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"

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
