// What the tool says of its arguments and of the inputs it cannot read: the usage, the help
// and the version, each refusal's line on standard error and its exit status, the earlier
// result left alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/tool_process.h"

namespace {

TEST_F(LumivaneProcess, WrongArgumentCountPrintsUsageAndLeavesTheOutputAlone) {
  WritePrevious();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.png", "31"}, {"a.png", "31", "0.2", "x"}}) {
    const ProcessResult result = Run(args);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 2);
  }
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
}

// The help starts with the usage line and goes on with what a user needs: where the result
// goes, typical values, the other options and the exit statuses.
TEST_F(LumivaneProcess, HelpAndVersion) {
  for (const char* flag : {"--help", "-h"}) {
    const ProcessResult result = Run({flag});
    EXPECT_EQ(result.out.substr(0, kUsage.size()), kUsage);
    for (const char* needed :
         {"./filtered.tif", "61 0.5", "0.2", "--version", "Exit status: 0", "; 1 ", "; 2 "}) {
      EXPECT_NE(result.out.find(needed), std::string::npos) << flag << ": " << needed;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  // -V as the scoring tools have it, alone or among options.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--gray", "-V"}}) {
    const ProcessResult version = Run(args);
    EXPECT_EQ(version.out, "lumivane " LUMIVANE_VERSION "\n") << args.back();
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
  }
  ExpectNothingWritten({});
}

// Output that cannot be written is a failure, not a silent success.
TEST_F(LumivaneProcess, UnwritableStandardOutputFails) {
  const ProcessResult result = RunProcess(
      {"/bin/sh", "-c", std::string("exec '") + LUMIVANE_BINARY + "' --help > /dev/full"},
      dir_.path());
  EXPECT_EQ(result.err, "lumivane: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(result.status, 1);
}

// The conversions stay as they are; what they guess draws one warning line on standard
// error for each argument, and standard output and the exit status do not change.
TEST_F(LumivaneProcess, ArgumentsAreConvertedByTheirContract) {
  SaveGray(page_, FIF_PNG, "page.png");
  struct Case {
    const char* size;
    const char* weight;
    int readSize;
    double readWeight;
    const char* err;
  };
  // An even size is the next odd window: 16 must decide as 17 does, not as 15.
  ASSERT_NE(OracleSauvola(page_, 15, 0.2), OracleSauvola(page_, 17, 0.2));
  const Case cases[] = {
      {"16", "0.2", 17, 0.2, ""},
      {"15px", "5d-1", 15, 0.5,
       "lumivane: warning: the size \"15px\" is not a whole number: it is read as 15\n"},
      {"abc", "0.2", 0, 0.2,
       "lumivane: warning: the size \"abc\" is not a whole number: it is read as 0, a window of "
       "one pixel, which leaves the whole page white\n"},
      {"4294967303", "0,5", 7, 0.0,
       "lumivane: warning: the size \"4294967303\" does not fit in 32 bits: it is read as 7\n"
       "lumivane: warning: the weight \"0,5\" is not wholly a number: it is read as 0 (the "
       "decimal point is a full stop)\n"},
      // Swapped: the size's text gives it away, and the command that works is told.
      {"0.2", "7", 0, 7.0,
       "lumivane: warning: the size \"0.2\" is not a whole number: it is read as 0, a window of "
       "one pixel, which leaves the whole page white\n"
       "lumivane: warning: the size and the weight seem swapped: did you mean `lumivane page.png "
       "7 0.2`?\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Run({"page.png", c.size, c.weight});
    EXPECT_EQ(result.out, "") << c.size;
    EXPECT_EQ(result.err, c.err) << c.size;
    EXPECT_EQ(result.status, 0) << c.size;
    ExpectResult(OracleSauvola(page_, c.readSize, c.readWeight));
  }
}

// The arguments are checked before the input is touched: a missing file, or a header that
// claims a huge picture, must not be reported or decoded ahead of the usage error.
TEST_F(LumivaneProcess, NegativeSizeIsAUsageError) {
  SaveGray(page_, FIF_PNG, "page.png");
  std::ofstream(dir_.File("huge.pgm"), std::ios::binary) << "P5\n30000 30000\n255\n";
  for (const char* input : {"page.png", "missing.png", "huge.pgm"}) {
    for (const char* size : {"-1", "2147483648"}) {
      SCOPED_TRACE(std::string(input) + " " + size);
      const ProcessResult result = Run({input, size, "0.2"});
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("window size must not be negative"), std::string::npos);
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
      EXPECT_EQ(result.status, 2);
    }
  }
  ExpectNothingWritten({"huge.pgm", "page.png"});
}

// A missing file whose name is a picture's gets the library's report and "not found". The
// library's report of a file it cannot open overflows its buffer from a name of 476
// characters: the tool reports it, word for word, for a name of any length.
TEST_F(LumivaneProcess, MissingFileWithAPictureNameGetsTheLibrarysReportAndNotFound) {
  for (const std::string& name :
       {std::string("missing.png"),
        "missing/" + std::string(250, 'd') + "/" + std::string(250, 'f') + ".png"}) {
    SCOPED_TRACE(name.size());
    const ProcessResult result = Run({name, "31", "0.2"});
    EXPECT_EQ(result.out, "\n*** PNG Format\nFreeImage_Load: failed to open file " + name +
                              " ***\nFile \"" + name + "\" not found.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    ExpectNothingWritten({});
  }
}

// A file that is there but may not be read is "not found" to the load failure message; the
// cause is told on standard error. Root reads anything, so as root the tool runs as nobody.
TEST_F(LumivaneProcess, FileThatCannotBeOpenedSaysWhy) {
  SaveGray(page_, FIF_PNG, "locked.png");
  ASSERT_EQ(chmod(dir_.File("locked.png").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // nobody may not reach a build in a clone closed to others: a copy that it may reach.
  ReachableByOthers reachable;
  std::vector<std::string> argv = {LUMIVANE_BINARY, "locked.png", "31", "0.2"};
  ProcessLimits limits;
  if (geteuid() == 0) {
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    argv[0] = reachable.Path(LUMIVANE_BINARY);
    limits.environment = reachable.Environment();
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const ProcessResult result = RunProcess(argv, dir_.path(), limits);
  EXPECT_EQ(result.out,
            "\n*** PNG Format\nFreeImage_Load: failed to open file locked.png ***\n"
            "File \"locked.png\" not found.\n");
  EXPECT_EQ(result.err, "lumivane: cannot open locked.png: Permission denied\n");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({"locked.png"});
}

TEST_F(LumivaneProcess, UndeterminableFormatIsNamedOnStandardError) {
  std::ofstream(dir_.File("notes.txt")) << "not a picture\n";
  struct Case {
    const char* input;
    const char* err;
  };
  // A PDF is told so, with how to make pictures of its pages.
  std::ofstream(dir_.File("report.pdf")) << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
  std::ofstream(dir_.File("my report")) << "%PDF-1.7\n";
  const Case cases[] = {
      {"missing.xyz", "lumivane: cannot open missing.xyz: No such file or directory\n"},
      {"notes.txt", "lumivane: notes.txt: not a picture format that can be read\n"},
      {"report.pdf",
       "lumivane: report.pdf: a PDF document, not a picture format that can be read: extract its "
       "pages as pictures first, for example with pdftoppm -gray -r 300 report.pdf page "
       "(poppler-utils), which writes page-1.pgm and on\n"},
      {"my report",
       "lumivane: my report: a PDF document, not a picture format that can be read: extract its "
       "pages as pictures first, for example with pdftoppm -gray -r 300 'my report' page "
       "(poppler-utils), which writes page-1.pgm and on\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Run({c.input, "31", "0.2"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
  }
  ExpectNothingWritten({"my report", "notes.txt", "report.pdf"});
}

// A file that is there but cannot be decoded gets the load failure's "not found" on standard
// output and, on standard error, one line saying that it exists, the format it was decoded
// as, how that was chosen, and what the library said.
TEST_F(LumivaneProcess, DamagedPicturesFailToLoad) {
  SaveGray(page_, FIF_PNG, "page.png");
  SaveGray(page_, FIF_TIFF, "page.tif");
  // Recognisable by their signatures, but cut off right after them.
  std::ofstream(dir_.File("cut.png"), std::ios::binary)
      << ReadFile(dir_.File("page.png")).substr(0, 40);
  std::ofstream(dir_.File("cut.tif"), std::ios::binary)
      << ReadFile(dir_.File("page.tif")).substr(0, 12);
  // No picture at all, but named as one.
  std::ofstream(dir_.File("notes.png")) << "not a picture\n";
  struct Case {
    const char* input;
    const char* err;
  };
  const Case cases[] = {
      {"cut.png",
       "lumivane: cut.png exists but could not be decoded as PNG, the format of its content: "
       "Read error: invalid or corrupted PNG file\n"},
      // libtiff's own chatter is silenced; FreeImage's report is the cause.
      {"cut.tif",
       "lumivane: cut.tif exists but could not be decoded as TIFF, the format of its content: "
       "Error while opening TIFF: data is invalid\n"},
      {"notes.png",
       "lumivane: notes.png exists but could not be decoded as PNG, the format its name gives "
       "(its content is of no format the library recognises)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Run({c.input, "31", "0.2"});
    EXPECT_EQ(result.status, 1) << c.input;
    EXPECT_EQ(result.err, c.err) << c.input;
    EXPECT_TRUE(EndsWith(result.out, std::string("File \"") + c.input + "\" not found.\n"));
  }
  EXPECT_NE(Run({"cut.tif", "31", "0.2"}).out.find("\n*** TIFF Format\nError while opening TIFF"),
            std::string::npos);
  // Where both streams go to one file, as in a batch's log, the lines keep their order.
  const ProcessResult apart = Run({"cut.png", "31", "0.2"});
  const ProcessResult merged = RunProcess(
      {"/bin/sh", "-c", std::string("exec '") + LUMIVANE_BINARY + "' cut.png 31 0.2 2>&1"},
      dir_.path());
  EXPECT_EQ(merged.out, apart.out + apart.err);
  ExpectNothingWritten({"cut.png", "cut.tif", "notes.png", "page.png", "page.tif"});
}

TEST_F(LumivaneProcess, OtherKindsOfPictureAreUnsupported) {
  const Picture gray = MakeGrayBitmap(page_);
  const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
  const Picture rgba(FreeImage_ConvertTo32Bits(gray.get()));
  const Picture deep(FreeImage_ConvertToUINT16(gray.get()));
  const Picture bilevel(FreeImage_Threshold(gray.get(), 128));
  Save(colour.get(), FIF_PNG, "colour.png");
  Save(rgba.get(), FIF_PNG, "rgba.png");
  Save(deep.get(), FIF_PNG, "deep.png");
  Save(bilevel.get(), FIF_PNG, "bilevel.png");
  WritePrevious();
  // Standard output and the status as ever; standard error names the command that reads
  // each as gray levels.
  const struct {
    const char* input;
    int bits;
  } cases[] = {{"colour.png", 24}, {"rgba.png", 24}, {"deep.png", 16}, {"bilevel.png", 1}};
  for (const auto& c : cases) {
    const ProcessResult result = Run({c.input, "31", "0.2"});
    EXPECT_EQ(result.out, "Unsupported color mode.\n") << c.input;
    EXPECT_EQ(result.err, std::string("lumivane: ") + c.input + ": --gray reads a picture of " +
                              std::to_string(c.bits) + (c.bits == 1 ? " bit" : " bits") +
                              " per pixel as gray levels: lumivane --gray " + c.input + " 31 0.2\n")
        << c.input;
    EXPECT_EQ(result.status, 1) << c.input;
  }
  // The command quotes what the shell would not read back as it is.
  const Picture colourAgain(FreeImage_ConvertTo24Bits(gray.get()));
  Save(colourAgain.get(), FIF_PNG, "-dark scan.png");
  const ProcessResult quoted = Run({"-dark scan.png", "61", "0.5"});
  EXPECT_EQ(quoted.out, "Unsupported color mode.\n");
  EXPECT_EQ(quoted.err,
            "lumivane: -dark scan.png: --gray reads a picture of 24 bits per pixel as gray levels: "
            "lumivane --gray './-dark scan.png' 61 0.5\n");
  EXPECT_EQ(quoted.status, 1);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
}

TEST_F(LumivaneProcess, DirectoryIsNamedAsOne) {
  ASSERT_EQ(mkdir(dir_.File("pages.png").c_str(), 0755), 0);
  WritePrevious();
  ExpectFailedRun(Run({"pages.png", "31", "0.2"}), "",
                  "lumivane: cannot open pages.png: Is a directory\n",
                  {"filtered.tif", "pages.png"});
}

}  // namespace
