// lumivane-batch as a process: many inputs in parallel, failures of the tool and of the
// directories it writes in, refusals, time limits, awkward names and interruption.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

constexpr const char* kUsageLine =
    "Usage : lumivane-batch [-j JOBS] [-o OUTDIR] [-t SECONDS] [--method=METHOD] [--degraded] "
    "[--despeckle=N] [--dpi=N] [--gray] <size> <weight> <file>...\n";

class BatchProcess : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(scratch_.File("tmp").c_str(), 0700), 0); }

  ProcessResult Batch(const std::vector<std::string>& args, ProcessLimits limits = {}) {
    return BatchIn(dir_.path(), args, std::move(limits));
  }

  ProcessResult BatchIn(const std::string& directory, const std::vector<std::string>& args,
                        ProcessLimits limits = {}) {
    std::vector<std::string> argv = launcher_;
    argv.push_back(script_);
    argv.insert(argv.end(), args.begin(), args.end());
    // The script's own state goes to a temporary directory we can watch, unless the
    // test says otherwise.
    limits.environment.insert(limits.environment.begin(), {"TMPDIR", scratch_.File("tmp")});
    return RunProcess(argv, directory, limits);
  }

  // Runs the batch beside a stand-in for lumivane that does what its input's name says:
  // dies by a signal, kills the batch's worker that runs it (killworker), waits and notes (in
  // notes/) that SIGTERM ended it, waits ignoring SIGTERM and notes that it was not killed, or
  // writes the thread count it was given as its result. It notes its process id in notes/<input
  // name>, and its arguments, one a line, in notes/<input name>.args.
  void UseFakeTool() {
    const std::string bin = scratch_.File("bin");
    const std::string notes = scratch_.File("notes");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(notes.c_str(), 0755), 0);
    std::filesystem::copy_file(LUMIVANE_BATCH, bin + "/lumivane-batch");
    std::ofstream(bin + "/lumivane") << "#!/bin/sh\nnotes='" << notes << R"('
eval "input=\${$(($# - 2))}"
input=${input##*/}
echo $$ > "$notes/$input"
printf '%s\n' "$@" > "$notes/$input.args"
case $input in
  '') exit 1 ;;
  segv*) kill -SEGV $$ ;;
  abrt*) kill -ABRT $$ ;;
  term*) kill -TERM $$ ;;
  hup*) kill -HUP $$ ;;
  killworker*) kill -KILL $PPID ;;
  polite*)
    trap 'kill $s; : > "$notes/$input.terminated"; exit 143' TERM
    : > "$notes/$input.trapped"
    : > partial; sleep 60 & s=$!; wait $s ;;
  stubborn*)
    trap '' TERM
    : > partial; i=0; while [ $i -lt 30 ]; do sleep 1; i=$((i + 1)); done
    : > "$notes/$input.survived" ;;
  *) printf '%s' "${LUMIVANE_THREADS-unset}" > filtered.tif ;;
esac
)";
    ASSERT_EQ(chmod((bin + "/lumivane").c_str(), 0755), 0);
    script_ = bin + "/lumivane-batch";
  }

  // Runs the batch without root's power over file permissions, when root.
  void AsPlainUser() {
    if (geteuid() == 0)
      launcher_ = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
  }

  void SaveGray(const GrayPicture& gray, FREE_IMAGE_FORMAT format, const std::string& name) {
    const Picture picture = MakeGrayBitmap(gray);
    ASSERT_TRUE(FreeImage_Save(format, picture.get(), dir_.File(name).c_str(), 0)) << name;
  }

  // What lumivane alone makes of an input, with the options given.
  std::string SingleRun(const std::string& input, const char* size, const char* weight,
                        const std::vector<std::string>& options = {}) {
    const TemporaryDirectory alone;
    std::vector<std::string> args = {LUMIVANE_BINARY};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {dir_.File(input), size, weight});
    const ProcessResult result = RunProcess(args, alone.path());
    EXPECT_EQ(result.status, 0) << input;
    return ReadFile(alone.File("filtered.tif"));
  }

  // Names in the output directory, hidden ones included.
  std::vector<std::string> Outputs() const {
    if (!FileExists(dir_.File("out"))) return {};
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File("out"))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A 24-bit picture, which lumivane refuses.
  void SaveColour(const std::string& name) {
    const Picture gray = MakeGrayBitmap(RandomPicture(20, 20, 3));
    const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, colour.get(), dir_.File(name).c_str(), 0));
  }

  // An 8-bit picture whose palette is colours, not the gray ramp: its index values are
  // thresholded as they are, with a warning.
  void SavePaletteColours(const std::string& name) {
    const Picture picture = MakeGrayBitmap(RandomPicture(20, 20, 4));
    RGBQUAD* palette = FreeImage_GetPalette(picture.get());
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = static_cast<BYTE>(i);
      palette[i].rgbGreen = static_cast<BYTE>(255 - i);
      palette[i].rgbBlue = 0;
    }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), dir_.File(name).c_str(), 0));
  }

  void ExpectNoStateLeft() const {
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.File("tmp")));
    for (const std::string& name : Outputs()) EXPECT_NE(name[0], '.') << name;
  }

  TemporaryDirectory dir_;
  TemporaryDirectory scratch_;
  std::string script_ = LUMIVANE_BATCH;
  std::vector<std::string> launcher_;
};

TEST_F(BatchProcess, FiftyInputsInParallelMatchSingleRuns) {
  std::vector<std::string> args = {"-j", "4", "-o", "out", "15", "0.2"};
  for (int i = 0; i < 50; ++i) {
    const std::string name = "page" + std::to_string(100 + i) + ".png";
    // Each page has its own width (60 to 109) and its own seed, so a result stored under another
    // page's name would not match its single run.
    SaveGray(RandomPicture(60 + i, 40, static_cast<unsigned>(i)), FIF_PNG, name);
    args.push_back(name);
  }
  const ProcessResult result = Batch(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");  // not a terminal: no progress
  ASSERT_EQ(Outputs().size(), 50u);
  for (int i = 0; i < 50; ++i) {
    const std::string stem = "page" + std::to_string(100 + i);
    EXPECT_EQ(ReadFile(dir_.File("out/" + stem + ".tif")), SingleRun(stem + ".png", "15", "0.2"))
        << stem;
  }
  ExpectNoStateLeft();
}

// Many inputs for one job: each worker takes several in turn, in one directory until one
// fails. The failures among them (a missing input, a result name taken by a directory, a
// colour picture) are named, and the inputs after them in the same worker still finish.
TEST_F(BatchProcess, ManyInputsForOneJobMatchSingleRuns) {
  std::vector<std::string> args = {"-j", "1", "-o", "out", "15", "0.2"};
  std::vector<std::string> good;
  for (int i = 0; i < 64; ++i) {
    std::string name = "page" + std::to_string(100 + i) + ".png";
    if (i == 1) name = "missing.png";
    if (i == 2) name = "taken.png";
    if (i == 4) {
      name = "colour.png";
      SaveColour(name);
    } else if (i != 1) {
      SaveGray(RandomPicture(30 + i, 20, static_cast<unsigned>(i)), FIF_PNG, name);
    }
    if (i != 1 && i != 2 && i != 4) good.push_back(name.substr(0, name.size() - 4));
    args.push_back(name);
  }
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.File("out/taken.tif").c_str(), 0755), 0);
  const ProcessResult result = Batch(args);
  EXPECT_EQ(result.status, 1);
  for (const char* input : {"missing.png", "taken.png", "colour.png"}) {
    EXPECT_NE(result.err.find(std::string("lumivane-batch: failed: ") + input + ": "),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("out/taken.tif")));
  ASSERT_EQ(Outputs().size(), good.size() + 1);
  for (const std::string& stem : good) {
    EXPECT_EQ(ReadFile(dir_.File("out/" + stem + ".tif")), SingleRun(stem + ".png", "15", "0.2"))
        << stem;
  }
  ExpectNoStateLeft();
}

TEST_F(BatchProcess, FailuresAreNamedAndTheRestFinish) {
  SaveGray(RandomPicture(50, 30, 1), FIF_PNG, "good1.png");
  SaveGray(RandomPicture(50, 30, 2), FIF_TIFF, "good2.tif");
  SaveColour("colour.png");
  const ProcessResult result = Batch(
      {"-j", "2", "-o", "out", "31", "0.2", "good1.png", "missing.png", "colour.png", "good2.tif"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("lumivane-batch: failed: missing.png: "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("lumivane-batch: failed: colour.png: Unsupported color mode."),
            std::string::npos)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
  EXPECT_EQ(Outputs(), (std::vector<std::string>{"good1.tif", "good2.tif"}));
  EXPECT_EQ(ReadFile(dir_.File("out/good2.tif")), SingleRun("good2.tif", "31", "0.2"));
  ExpectNoStateLeft();
}

// A run that succeeds but warns of its input's pages has its warning told, naming the input
// as it was given, once; --gray, which reads such a page as the warning says, has none.
TEST_F(BatchProcess, WarningsOfAnInputsPagesAreTold) {
  SavePaletteColours("palette.png");
  SaveGray(RandomPicture(30, 20, 5), FIF_PNG, "gray.png");
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "palette.png", "gray.png"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "lumivane-batch: warning: palette.png: the 8-bit palette is not the gray ramp, and "
            "its index values are thresholded as gray levels: --gray reads the palette's "
            "colours as gray levels\n");
  EXPECT_EQ(Outputs(), (std::vector<std::string>{"gray.tif", "palette.tif"}));
  EXPECT_EQ(ReadFile(dir_.File("out/palette.tif")), SingleRun("palette.png", "31", "0.2"));
  ExpectNoStateLeft();

  const ProcessResult gray = Batch({"--gray", "-o", "grayed", "31", "0.2", "palette.png"});
  EXPECT_EQ(gray.status, 0) << gray.err;
  EXPECT_EQ(gray.err, "");
}

TEST_F(BatchProcess, NameCollisionsAreRefusedBeforeAnyWork) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "scan.png");
  ASSERT_EQ(mkdir(dir_.File("other").c_str(), 0755), 0);
  SaveGray(RandomPicture(10, 10, 2), FIF_TIFF, "other/scan.tif");
  SaveGray(RandomPicture(10, 10, 3), FIF_PNG, "fine.png");
  const ProcessResult result =
      Batch({"-o", "out", "31", "0.2", "fine.png", "scan.png", "other/scan.tif"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("same result name: scan"), std::string::npos) << result.err;
  EXPECT_TRUE(Outputs().empty());
  ExpectNoStateLeft();
}

// A command line the batch cannot take: exit status 2, the cause in one line, the usage
// line where no cause is more particular, and no work.
TEST_F(BatchProcess, UsageErrors) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "a.png");
  const auto needsNumber = [](const char* option, const char* value) {
    return std::string("lumivane-batch: ") + option +
           " needs a positive number below a billion, not \"" + value + "\"\n";
  };
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kUsageLine},
      {{"31", "0.2"}, kUsageLine},
      {{"-j", "0", "31", "0.2", "a.png"}, needsNumber("-j", "0")},
      {{"-j", "x", "31", "0.2", "a.png"}, needsNumber("-j", "x")},
      {{"-j", "00", "31", "0.2", "a.png"}, needsNumber("-j", "00")},
      {{"-j", "99999999999999999999", "31", "0.2", "a.png"},
       needsNumber("-j", "99999999999999999999")},
      {{"-t", "0", "31", "0.2", "a.png"}, needsNumber("-t", "0")},
      {{"-t", "1.5", "31", "0.2", "a.png"}, needsNumber("-t", "1.5")},
      {{"-q", "31", "0.2", "a.png"},
       "lumivane-batch: unknown option -q\n" + std::string(kUsageLine)},
  };
  for (const auto& c : cases) {
    const ProcessResult result = Batch(c.args);
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " " + c.args[1]);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(FileExists(dir_.File("a.tif")));
  ExpectNoStateLeft();
}

// A size that lumivane refuses is refused once, before any input is tried, as lumivane
// reads it: 4294967295 is -1 there.
TEST_F(BatchProcess, NegativeSizeIsAUsageErrorBeforeAnyWork) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "a.png");
  SaveGray(RandomPicture(10, 10, 2), FIF_PNG, "b.png");
  for (const auto& [size, read] : {std::pair<std::string, std::string>{"-5", "-5"},
                                   std::pair<std::string, std::string>{"4294967295", "-1"}}) {
    const ProcessResult result = Batch({"-o", "out", "--", size, "0.2", "a.png", "b.png"});
    EXPECT_EQ(result.status, 2) << size;
    EXPECT_EQ(result.err, "lumivane-batch: the window size must not be negative, but \"" + size +
                              "\" is " + read + "\n");
    EXPECT_EQ(Outputs(), std::vector<std::string>{});
    ExpectNoStateLeft();
  }
}

// An output directory named "-" is that directory, not the previous working directory.
TEST_F(BatchProcess, OutputDirectoryNamedDash) {
  SaveGray(RandomPicture(20, 20, 1), FIF_PNG, "a.png");
  const ProcessResult result = Batch({"-o", "-", "31", "0.2", "a.png"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(dir_.File("-/a.tif")), SingleRun("a.png", "31", "0.2"));
}

// On a terminal, a progress line: rewritten in place after each input, ended by a new line.
TEST_F(BatchProcess, ProgressLineOnATerminal) {
  SaveGray(RandomPicture(20, 20, 1), FIF_PNG, "a.png");
  SaveGray(RandomPicture(20, 20, 2), FIF_PNG, "b.png");
  std::ofstream(dir_.File("bad.png")) << "not a picture";
  // script(1) gives the batch a terminal for its standard error, and copies it here.
  const std::string command = "'" + script_ + "' -j 1 -o out 31 0.2 a.png bad.png b.png";
  ProcessLimits limits;
  limits.environment.emplace_back("TMPDIR", scratch_.File("tmp"));
  const ProcessResult result =
      RunProcess({"script", "-q", "-e", "-c", command, "/dev/null"}, dir_.path(), limits);
  EXPECT_EQ(result.status, 1) << result.out;
  const std::string& screen = result.out;
  for (const char* line : {"\r\033[K1 of 3 done, 0 failed", "\r\033[K2 of 3 done, 1 failed",
                           "\r\033[K3 of 3 done, 1 failed\r\n"}) {
    EXPECT_NE(screen.find(line), std::string::npos) << line << " in " << screen;
  }
  // The failure is told on a line of its own, the progress line cleared first.
  EXPECT_NE(screen.find("\r\033[Klumivane-batch: failed: bad.png: "), std::string::npos) << screen;
  EXPECT_EQ(Outputs(), (std::vector<std::string>{"a.tif", "b.tif"}));
}

TEST_F(BatchProcess, AwkwardNamesWork) {
  const std::vector<std::string> names = {"a b.png",      "it's \"quoted\".png", "new\nline.png",
                                          "-dash.png",    "no extension",        ".hidden",
                                          "scan.2024.png"};
  std::vector<std::string> args = {"-o", "out", "31", "0.2"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SaveGray(RandomPicture(30, 20, static_cast<unsigned>(i)), FIF_PNG, names[i]);
    args.push_back(names[i]);
  }
  const ProcessResult result = Batch(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Outputs(),
            (std::vector<std::string>{"-dash.tif", ".hidden.tif", "a b.tif", "it's \"quoted\".tif",
                                      "new\nline.tif", "no extension.tif", "scan.2024.tif"}));
  EXPECT_EQ(ReadFile(dir_.File("out/new\nline.tif")), SingleRun("new\nline.png", "31", "0.2"));
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.File("tmp")));
}

TEST_F(BatchProcess, InterruptLeavesNoTemporaryDirectory) {
  std::vector<std::string> args = {"-j", "2", "-o", "out", "31", "0.2"};
  for (int i = 0; i < 8; ++i) {
    const std::string name = "noise" + std::to_string(i) + ".bmp";
    SaveGray(RandomPicture(3000, 3000, static_cast<unsigned>(i)), FIF_BMP, name);
    args.push_back(name);
  }
  // A worker's directory in the batch's own.
  const auto converting = [&] {
    for (const std::string& name : Outputs()) {
      const std::filesystem::path path = dir_.File("out/" + name);
      std::error_code error;
      if (name.rfind(".lumivane-batch.", 0) == 0 && std::filesystem::is_directory(path, error) &&
          !std::filesystem::is_empty(path, error))
        return true;
    }
    return false;
  };
  std::vector<std::string> argv = {LUMIVANE_BATCH};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessLimits limits;
  limits.environment.emplace_back("TMPDIR", scratch_.File("tmp"));
  bool sent = false;
  const ProcessResult result =
      RunProcessAndSignal(argv, dir_.path(), limits, converting, SIGINT, &sent);
  ASSERT_TRUE(sent);
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_EQ(result.err, "");
  ExpectNoStateLeft();
  // Whatever finished before the interrupt is a whole result.
  for (const std::string& name : Outputs()) {
    const Picture done(FreeImage_Load(FIF_TIFF, dir_.File("out/" + name).c_str(), 0));
    EXPECT_TRUE(done) << name;
  }
  // And nothing is still running to leave something later.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ExpectNoStateLeft();
}

// A batch that died with its host leaves its working directories in OUTDIR; the next
// batch there removes those that no running batch holds locked, and nothing else.
TEST_F(BatchProcess, LeftoversOfADeadBatchGoOnTheNextRun) {
  SaveGray(RandomPicture(40, 30, 1), FIF_PNG, "page.png");
  const std::string out = dir_.File("out") + "/";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // dead01: its lock free. alive1: held by a batch still running, here or elsewhere.
  // born01: killed before it had its lock file (made first, removed last). lockon: a lock
  // file whose directory was not made yet. The rest are not the batch's pattern.
  for (const char* name : {".lumivane-batch.dead01", ".lumivane-batch.dead01/Xy12ab",
                           ".lumivane-batch.alive1", ".lumivane-batch.born01",
                           ".lumivane-batch.4242.abcdef", ".lumivane-batch.longer7", "elsewhere"}) {
    ASSERT_EQ(mkdir((out + name).c_str(), 0755), 0) << name;
  }
  for (const char* name :
       {".lumivane-batch.dead01.lock", ".lumivane-batch.dead01/Xy12ab/filtered.tif",
        ".lumivane-batch.alive1.lock", ".lumivane-batch.lockon.lock",
        ".lumivane-batch.longer7.lock", "elsewhere/kept"}) {
    std::ofstream(out + name) << "x";
  }
  ASSERT_EQ(symlink("elsewhere", (out + ".lumivane-batch.link01").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere/kept", (out + ".lumivane-batch.link02.lock").c_str()), 0);
  const int held = open((out + ".lumivane-batch.alive1.lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "page.png"});
  close(held);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Outputs(),
            (std::vector<std::string>{".lumivane-batch.4242.abcdef", ".lumivane-batch.alive1",
                                      ".lumivane-batch.alive1.lock", ".lumivane-batch.link01",
                                      ".lumivane-batch.link02.lock", ".lumivane-batch.longer7",
                                      ".lumivane-batch.longer7.lock", "elsewhere", "page.tif"}));
  EXPECT_TRUE(FileExists(out + "elsewhere/kept"));
}

// An interrupt ends the tools still running, at once, and waits for them: none goes on
// behind the batch's back.
TEST_F(BatchProcess, InterruptEndsTheRunningTools) {
  UseFakeTool();
  const std::vector<std::string> inputs = {"polite1.png", "polite2.png"};
  std::vector<std::string> argv = {script_, "-j", "2", "-o", "out", "31", "0.2"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  ProcessLimits limits;
  limits.environment.emplace_back("TMPDIR", scratch_.File("tmp"));
  // Each tool has set its trap (it says so only then): an interrupt before that would end
  // it before it could say it was told.
  const auto running = [&] {
    for (const std::string& input : inputs) {
      if (!FileExists(scratch_.File("notes/" + input + ".trapped"))) return false;
    }
    return true;
  };
  bool sent = false;
  const ProcessResult result =
      RunProcessAndSignal(argv, dir_.path(), limits, running, SIGINT, &sent);
  ASSERT_TRUE(sent);
  EXPECT_EQ(result.status, 130) << result.err;
  for (const std::string& input : inputs) {
    EXPECT_TRUE(FileExists(scratch_.File("notes/" + input + ".terminated"))) << input;
    const pid_t tool = std::stoi(ReadFile(scratch_.File("notes/" + input)));
    const bool runs = kill(tool, 0) == 0;
    EXPECT_FALSE(runs) << input << " still runs";
    if (runs) kill(tool, SIGKILL);  // nothing left behind, even by a failing run
  }
  ExpectNoStateLeft();
}

// The help starts with the usage line and says where the results go, typical values, the
// options and the exit statuses.
TEST_F(BatchProcess, HelpGoesToStandardOutput) {
  const std::string usage = kUsageLine;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-j", "2", "-h", "31"}}) {
    const ProcessResult result = Batch(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.out.substr(0, usage.size()), usage);
    for (const char* needed : {"OUTDIR/<file name without extension>.tif", "61 0.5", "-t SECONDS",
                               "--version", "Exit status: 0", "; 1 ", "; 2 ", "130"}) {
      EXPECT_NE(result.out.find(needed), std::string::npos) << args[0] << ": " << needed;
    }
    EXPECT_EQ(result.err, "");
  }
  const ProcessResult version = Batch({"--version"});
  EXPECT_EQ(version.out, "lumivane-batch " LUMIVANE_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);
}

// What lumivane guesses of the size and the weight is said once for the whole batch, in
// lumivane's words, and not again with each input that fails; the batch runs as before. A
// negative size, which every run would refuse, refuses the batch before any work.
TEST_F(BatchProcess, ArgumentsAreCheckedOnceForTheWholeBatch) {
  SaveGray(RandomPicture(30, 20, 1), FIF_PNG, "a.png");
  SaveGray(RandomPicture(30, 20, 2), FIF_PNG, "b.png");
  SaveColour("colour.png");

  const ProcessResult guessed = Batch({"-o", "out", "abc", "0,5", "a.png", "b.png", "colour.png"});
  EXPECT_EQ(guessed.status, 1);
  EXPECT_EQ(guessed.out, "");
  EXPECT_EQ(guessed.err,
            "lumivane-batch: warning: the size \"abc\" is not a whole number: it is read as 0, a "
            "window of one pixel, which leaves the whole page white\n"
            "lumivane-batch: warning: the weight \"0,5\" is not wholly a number: it is read as 0 "
            "(the decimal point is a full stop)\n"
            "lumivane-batch: failed: colour.png: Unsupported color mode. --gray reads a picture "
            "of 24 bits per pixel as gray levels\n");
  EXPECT_EQ(Outputs(), (std::vector<std::string>{"a.tif", "b.tif"}));
  EXPECT_EQ(ReadFile(dir_.File("out/a.tif")), SingleRun("a.png", "abc", "0,5"));

  const ProcessResult clean = Batch({"-o", "clean", "31", "0.2", "a.png"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");

  const ProcessResult negative = Batch({"-o", "refused", "--", "-5", "0.2", "a.png"});
  EXPECT_EQ(negative.status, 2);
  EXPECT_EQ(negative.err,
            "lumivane-batch: the window size must not be negative, but \"-5\" is -5\n");
  EXPECT_FALSE(FileExists(dir_.File("refused")));
  ExpectNoStateLeft();
}

// lumivane's options go to every run; the batch's -o stays its output directory.
TEST_F(BatchProcess, PassesLumivanesOptionsOn) {
  const GrayPicture page = TwoLevelPicture(90, 70, 40, 200, 5);
  SaveGray(page, FIF_PNG, "a.png");
  SaveGray(RandomPicture(80, 60, 6), FIF_TIFF, "b.tif");
  SaveColour("colour.png");
  const ProcessResult result = Batch({"-j", "2", "--method=wolf", "-o", "out", "--despeckle=3",
                                      "--gray", "9", "0.4", "a.png", "b.tif", "colour.png"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Outputs(), (std::vector<std::string>{"a.tif", "b.tif", "colour.tif"}));
  const std::vector<std::string> options = {"--method=wolf", "--despeckle=3", "--gray"};
  for (const char* name : {"a", "b", "colour"}) {
    const std::string input = std::string(name) + (name[0] == 'b' ? ".tif" : ".png");
    EXPECT_EQ(ReadFile(dir_.File("out/" + std::string(name) + ".tif")),
              SingleRun(input, "9", "0.4", options))
        << name;
  }
  // Without the options the runs are the fixed form's, which is another result.
  EXPECT_NE(ReadFile(dir_.File("out/a.tif")), SingleRun("a.png", "9", "0.4"));

  const ProcessResult degraded =
      Batch({"--degraded", "-t", "60", "-o", "degraded", "auto", "auto", "a.png"});
  EXPECT_EQ(degraded.status, 0) << degraded.err;
  EXPECT_EQ(degraded.err, "");
  EXPECT_EQ(ReadFile(dir_.File("degraded/a.tif")),
            SingleRun("a.png", "auto", "auto", {"--degraded"}));
  ExpectNoStateLeft();
}

// An option lumivane would refuse refuses the batch before any work, in lumivane's words.
TEST_F(BatchProcess, OptionsAreCheckedBeforeAnyWork) {
  SaveGray(RandomPicture(30, 20, 1), FIF_PNG, "a.png");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--method=otsu", "31", "0.2"},
       "lumivane-batch: --method must be sauvola, page-range, wolf or normalised, not \"otsu\"\n"},
      {{"--degraded", "31x", "auto"},
       "lumivane-batch: SIZE must be a whole number of pixels from 1 or auto, not \"31x\"\n"},
      {{"--dpi=50", "auto", "auto"},
       "lumivane-batch: --dpi must be a whole number of dots per inch from 100 to 4800, not "
       "\"50\"\n"},
      {{"--gray=1", "31", "0.2"}, "lumivane-batch: option --gray takes no value\n"},
      {{"--despeckle=*", "31", "0.2"}, "lumivane-batch: no such value: --despeckle=*\n"},
      {{"-m", "otsu", "31", "0.2"},
       "lumivane-batch: --method must be sauvola, page-range, wolf or normalised, not \"otsu\"\n"},
      {{"--d", "31", "0.2"}, "lumivane-batch: option --d is ambiguous\n" + std::string(kUsageLine)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("a.png");
    const ProcessResult result = Batch(args);
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // Options that are the batch's to decide are not lumivane's to take.
  for (const char* option : {"--output=x.tif", "--o=x.tif", "--threads=2"}) {
    const ProcessResult result = Batch({option, "31", "0.2", "a.png"});
    EXPECT_EQ(result.status, 2) << option;
    EXPECT_EQ(result.err.rfind("lumivane-batch: unknown option --", 0), 0u) << result.err;
  }
  // A setting that has no effect is said once, and the batch runs.
  const ProcessResult warned = Batch({"-o", "out", "--dpi=600", "31", "0.2", "a.png"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err,
            "lumivane-batch: warning: --dpi has no effect: no setting follows the resolution\n");
  EXPECT_EQ(Outputs(), std::vector<std::string>{"a.tif"});
  ExpectNoStateLeft();
}

// The batch reads lumivane's options as lumivane does: a value after = or as the next
// argument, a long option shortened to a prefix that names it alone, -m; each is passed on
// whole, --method=wolf.
TEST_F(BatchProcess, OptionsAreReadAsLumivaneReadsThem) {
  const GrayPicture page = RandomPicture(80, 60, 6);
  SaveGray(page, FIF_PNG, "a.png");
  const std::string wolf = SingleRun("a.png", "9", "0.4", {"--method=wolf", "--gray"});
  ASSERT_NE(wolf, SingleRun("a.png", "9", "0.4"));
  int run = 0;
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"--method", "wolf", "--gray"},
                                             {"--meth=wolf", "--gr"},
                                             {"--me", "wolf", "--grey"},
                                             {"-m", "wolf", "--gray"},
                                             {"-mwolf", "--gray"},
                                             {"-j2", "-mwolf", "--gray"}}) {
    const std::string out = "out" + std::to_string(++run);
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"9", "0.4", "a.png"});
    const ProcessResult result = Batch(args);
    EXPECT_EQ(result.status, 0) << options[0] << ": " << result.err;
    EXPECT_EQ(result.err, "") << options[0];
    EXPECT_EQ(ReadFile(dir_.File(out + "/a.tif")), wolf) << options[0];
  }
  // -V as lumivane's.
  const ProcessResult version = Batch({"-V"});
  EXPECT_EQ(version.out, "lumivane-batch " LUMIVANE_VERSION "\n");
  EXPECT_EQ(version.status, 0);
  ExpectNoStateLeft();
}

// Every failed input is one line: lumivane's cause, the input named as given, and what
// would work; never "not found" for a file that is there.
TEST_F(BatchProcess, EachFailedInputIsOneClearLine) {
  const GrayPicture page = RandomPicture(40, 30, 2);
  SaveGray(page, FIF_PNG, "whole.png");
  const std::string whole = ReadFile(dir_.File("whole.png"));
  std::ofstream(dir_.File("cut.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(dir_.File("report.pdf")) << "%PDF-1.4\n1 0 obj\n";
  SaveColour("colour.png");
  const Picture gray = MakeGrayBitmap(page);
  const Picture deep(FreeImage_ConvertToUINT16(gray.get()));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, deep.get(), dir_.File("deep.png").c_str(), 0));
  const Picture bilevel(FreeImage_Threshold(gray.get(), 128));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, bilevel.get(), dir_.File("bilevel.png").c_str(), 0));
  const ProcessResult result =
      Batch({"-j", "1", "-o", "out", "31", "0.2", "cut.png", "missing.png", "report.pdf",
             "colour.png", "deep.png", "bilevel.png", "whole.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "lumivane-batch: failed: cut.png: cut.png exists but could not be decoded as PNG, the "
            "format of its content: Read error: invalid or corrupted PNG file\n"
            "lumivane-batch: failed: missing.png: File \"missing.png\" not found.\n"
            "lumivane-batch: failed: report.pdf: a PDF document, not a picture format that can be "
            "read: extract its pages as pictures first, for example with pdftoppm -gray -r 300 "
            "report.pdf page (poppler-utils), which writes page-1.pgm and on\n"
            "lumivane-batch: failed: colour.png: Unsupported color mode. --gray reads a "
            "picture of 24 bits per pixel as gray levels\n"
            "lumivane-batch: failed: deep.png: Unsupported color mode. --gray reads a picture "
            "of 16 bits per pixel as gray levels\n"
            "lumivane-batch: failed: bilevel.png: Unsupported color mode. --gray reads a "
            "picture of 1 bit per pixel as gray levels\n");
  EXPECT_EQ(Outputs(), std::vector<std::string>{"whole.tif"});
  // With lumivane's options, its own hint, and the same line.
  const ProcessResult options = Batch({"-o", "out", "-m", "sauvola", "31", "0.2", "colour.png"});
  EXPECT_EQ(options.err,
            "lumivane-batch: failed: colour.png: Unsupported color mode. --gray reads a picture "
            "of 24 bits per pixel as gray levels\n");
  ExpectNoStateLeft();
}

// Swapped arguments: said once, with the batch's command that works.
TEST_F(BatchProcess, SwappedArgumentsAreToldTheCommandThatWorks) {
  SaveGray(RandomPicture(30, 20, 1), FIF_PNG, "a.png");
  SaveGray(RandomPicture(30, 20, 2), FIF_PNG, "b c.png");
  const ProcessResult fixed = Batch({"-o", "out", "0.5", "61", "a.png", "b c.png"});
  EXPECT_EQ(fixed.status, 0);
  EXPECT_EQ(fixed.err,
            "lumivane-batch: warning: the size \"0.5\" is not a whole number: it is read as 0, a "
            "window of one pixel, which leaves the whole page white\n"
            "lumivane-batch: warning: the size and the weight seem swapped: did you mean "
            "`lumivane-batch -o out 61 0.5 a.png 'b c.png'`?\n");
  EXPECT_EQ(ReadFile(dir_.File("out/a.tif")), SingleRun("a.png", "0.5", "61"));
  // The options form refuses it, and says the same.
  const ProcessResult options =
      Batch({"--method", "wolf", "-o", "refused", "0.5", "61", "a.png", "b c.png", "a.png", "x"});
  EXPECT_EQ(options.status, 2);
  EXPECT_EQ(options.err,
            "lumivane-batch: SIZE must be a whole number of pixels or auto, not \"0.5\"\n"
            "lumivane-batch: the size and the weight seem swapped: did you mean "
            "`lumivane-batch --method wolf -o refused 61 0.5 a.png 'b c.png' ...`?\n");
  EXPECT_FALSE(FileExists(dir_.File("refused")));
  ExpectNoStateLeft();
}

// A full output directory: lumivane's own message, kept outside it, names the cause.
TEST_F(BatchProcess, FullOutputDirectoryTellsLumivanesMessage) {
  SaveGray(RandomPicture(2000, 2000, 8), FIF_BMP, "noise.bmp");
  const MountedDirectory mounted(dir_.File("out"), "size=256k");
  if (!mounted.mounted()) GTEST_SKIP() << mounted.reason();
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "noise.bmp"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "lumivane-batch: failed: noise.bmp: cannot save filtered.tif: No space left on "
            "device\n");
  ExpectNoStateLeft();
}

// The state in TMPDIR of a batch killed outright goes with the next batch; nothing else does:
// not a batch's that still runs, or whose workers do, not one that has not said whose it is
// yet, not another user's, not a link.
TEST_F(BatchProcess, StateOfAKilledBatchGoesWithTheNextBatch) {
  UseFakeTool();
  const std::string tmp = scratch_.File("tmp") + "/";
  // This process's start time, as the batch reads it.
  std::string stat = ReadFile("/proc/self/stat");
  stat = stat.substr(stat.rfind(") ") + 2);
  std::string start;
  for (int field = 3; field <= 22; ++field) {
    const std::size_t space = stat.find(' ');
    start = stat.substr(0, space);
    stat = stat.substr(space + 1);
  }
  const std::string self = std::to_string(getpid());
  const std::map<std::string, std::string> owners = {
      {"lumivane-batch.dead01", self + " 1"},         // the same id, another process
      {"lumivane-batch.alive1", self + " " + start},  // this process
      {"lumivane-batch.worker", self + " 1"},         // gone, but its worker runs
      {"lumivane-batch.others", self + " 1"},         // another user's
      {"lumivane-batch.longer7", self + " 1"},        // not the batch's name
      // Gone here, but a batch of another host's where TMPDIR is shared, which this host
      // cannot tell about.
      {"lumivane-batch.remote", self + " 1 another-host.invalid"},
  };
  for (const auto& [name, owner] : owners) {
    ASSERT_EQ(mkdir((tmp + name).c_str(), 0700), 0);
    std::ofstream(tmp + name + "/owner") << owner << "\n";
    std::ofstream(tmp + name + "/done.1") << "";
  }
  std::ofstream(tmp + "lumivane-batch.worker/running.1") << self << "\n";
  ASSERT_EQ(mkdir((tmp + "lumivane-batch.noname").c_str(), 0700), 0);  // no owner yet
  const std::string elsewhere = scratch_.File("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  std::ofstream(elsewhere + "/owner") << self << " 1\n";
  ASSERT_EQ(symlink(elsewhere.c_str(), (tmp + "lumivane-batch.link01").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((tmp + "lumivane-batch.others").c_str(), 65534, 65534), 0);
  }

  // And a real one, killed outright while its tool runs; then its worker and tool, which
  // hold its pipes (xargs ends with them).
  std::vector<std::string> argv = {script_, "-o", "out", "31", "0.2", "polite.png"};
  ProcessLimits limits;
  limits.environment.emplace_back("TMPDIR", scratch_.File("tmp"));
  const auto stateOfTheKilled = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      const std::string name = entry.path().filename().string();
      if (owners.count(name) == 0 && name != "lumivane-batch.noname" &&
          name != "lumivane-batch.link01")
        return tmp + name;
    }
    return std::string();
  };
  // The process ids that the files running.N of a state name.
  const auto workers = [](const std::string& state) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
      if (entry.path().filename().string().rfind("running.", 0) == 0) {
        pids.push_back(std::stoi(ReadFile(entry.path().string())));
      }
    }
    return pids;
  };
  std::atomic<bool> ready{false};
  std::thread ender([&] {
    for (int i = 0; i < 6000 && !ready.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!ready.load()) return;
    for (const pid_t worker : workers(stateOfTheKilled())) kill(worker, SIGKILL);
    kill(std::stoi(ReadFile(scratch_.File("notes/polite.png"))), SIGKILL);
  });
  bool sent = false;
  const ProcessResult killed = RunProcessAndSignal(
      argv, dir_.path(), limits,
      [&] {
        ready = FileExists(scratch_.File("notes/polite.png")) && !stateOfTheKilled().empty() &&
                !workers(stateOfTheKilled()).empty();
        return ready.load();
      },
      SIGKILL, &sent);
  ready = true;
  ender.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(killed.signal, SIGKILL);
  const std::string killedState = stateOfTheKilled();
  ASSERT_FALSE(killedState.empty());
  // Until its worker is gone (reaped).
  for (int i = 0; i < 500; ++i) {
    bool running = false;
    for (const pid_t worker : workers(killedState)) {
      running = running || FileExists("/proc/" + std::to_string(worker));
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(FileExists(killedState + "/owner"));

  const ProcessResult next = Batch({"-o", "out", "31", "0.2", "ok.png"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(ReadFile(dir_.File("out/ok.tif")), "1");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept = {"lumivane-batch.alive1",  "lumivane-batch.link01",
                                   "lumivane-batch.longer7", "lumivane-batch.noname",
                                   "lumivane-batch.others",  "lumivane-batch.remote",
                                   "lumivane-batch.worker"};
  // Without root the other user's is the test's own, and dead.
  if (!root) kept.erase(std::find(kept.begin(), kept.end(), "lumivane-batch.others"));
  EXPECT_EQ(names, kept);
  EXPECT_TRUE(FileExists(elsewhere + "/owner"));
}

TEST_F(BatchProcess, ToolsKilledBySignalsAreNamedQuietly) {
  UseFakeTool();
  const ProcessResult result = Batch({"-j", "1", "-o", "out", "31", "0.2", "segv.png", "abrt.png",
                                      "ok.png", "term.png", "hup.png"});
  EXPECT_EQ(result.status, 1);
  // Only our own lines: none of the shell's "Segmentation fault" and the like.
  EXPECT_EQ(result.err,
            "lumivane-batch: failed: segv.png: killed by SIGSEGV\n"
            "lumivane-batch: failed: abrt.png: killed by SIGABRT\n"
            "lumivane-batch: failed: term.png: killed by SIGTERM\n"
            "lumivane-batch: failed: hup.png: killed by SIGHUP\n");
  EXPECT_EQ(Outputs(), std::vector<std::string>{"ok.tif"});
  ExpectNoStateLeft();
}

// A worker of the batch killed (by the OOM killer, say) ends the batch's work: the input it
// ran and those no worker ran yet are each named as failed, none passed over in silence.
TEST_F(BatchProcess, InputsLeftUndoneByAKilledWorkerAreNamed) {
  UseFakeTool();
  const ProcessResult result = Batch({"-j", "1", "-o", "out", "31", "0.2", "ok.png",
                                      "killworker.png", "later one.png", "-last.png"});
  EXPECT_EQ(result.status, 1);
  for (const char* input : {"killworker.png", "later one.png", "-last.png"}) {
    EXPECT_NE(result.err.find(std::string("lumivane-batch: failed: ") + input +
                              ": not done: a worker of the batch was killed\n"),
              std::string::npos)
        << input << "\n"
        << result.err;
  }
  EXPECT_EQ(result.err.find("ok.png"), std::string::npos) << result.err;
  EXPECT_EQ(Outputs(), std::vector<std::string>{"ok.tif"});
  ExpectNoStateLeft();
}

TEST_F(BatchProcess, EachToolRunsOnOneThread) {
  UseFakeTool();
  ProcessLimits limits;
  limits.environment.emplace_back("LUMIVANE_THREADS", "8");
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "ok.png"}, limits);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(dir_.File("out/ok.tif")), "1");
  // Where the batch's own environment has none, the setting is the batch's to export.
  launcher_ = {"env", "-u", "LUMIVANE_THREADS"};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-o", "none", "31", "0.2", "ok.png"},
                                             {"-t", "60", "-o", "timed", "31", "0.2", "ok.png"}}) {
    const ProcessResult unset = Batch(args);
    EXPECT_EQ(unset.status, 0) << unset.err;
    EXPECT_EQ(ReadFile(dir_.File(args[args.size() - 4] + "/ok.tif")), "1") << args[0];
  }
}

// lumivane's options reach every run, with or without a time limit, as one command line.
TEST_F(BatchProcess, ToolsOptionsReachEveryRunWithATimeLimitToo) {
  UseFakeTool();
  for (const std::vector<std::string>& limit :
       std::vector<std::vector<std::string>>{{}, {"-t", "60"}}) {
    std::vector<std::string> args = limit;
    args.insert(args.end(), {"--method", "wolf", "--gray", "-o", "out", "9", "0.4", "ok.png"});
    const ProcessResult result = Batch(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadFile(scratch_.File("notes/ok.png.args")),
              "--method=wolf\n--gray\n--\n" + dir_.File("ok.png") + "\n9\n0.4\n")
        << limit.size();
  }
  // And the real tool's result with -t is wolf's, not Sauvola's.
  script_ = LUMIVANE_BATCH;
  const GrayPicture page = RandomPicture(80, 60, 6);
  SaveGray(page, FIF_PNG, "a.png");
  const ProcessResult timed =
      Batch({"-t", "60", "--method=wolf", "-o", "real", "9", "0.4", "a.png"});
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_EQ(ReadFile(dir_.File("real/a.tif")), SingleRun("a.png", "9", "0.4", {"--method=wolf"}));
  EXPECT_NE(ReadFile(dir_.File("real/a.tif")), SingleRun("a.png", "9", "0.4"));
}

TEST_F(BatchProcess, TimeLimitEndsAnInputWithItsFiles) {
  UseFakeTool();
  // One that SIGTERM ends, one that must be killed: {input, its note, whether it is left}.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"polite.png", "polite.png.terminated", true},
      {"stubborn.png", "stubborn.png.survived", false}};
  // Long enough that the quick input finishes within it on a loaded machine.
  for (const auto& [input, note, noted] : cases) {
    const ProcessResult result = Batch({"-t", "5", "-o", "out", "31", "0.2", "ok.png", input});
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, "lumivane-batch: failed: " + input + ": timed out after 5 s\n");
    EXPECT_EQ(Outputs(), std::vector<std::string>{"ok.tif"});
    ExpectNoStateLeft();
    EXPECT_EQ(FileExists(scratch_.File("notes/" + note)), noted) << note;
    const pid_t tool = std::stoi(ReadFile(scratch_.File("notes/" + input)));
    EXPECT_NE(kill(tool, 0), 0) << input << " still runs";
  }
}

TEST_F(BatchProcess, ResultNameTakenByADirectoryFailsThatInput) {
  SaveGray(RandomPicture(20, 20, 1), FIF_PNG, "a.png");
  SaveGray(RandomPicture(20, 20, 2), FIF_PNG, "b.png");
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.File("out/a.tif").c_str(), 0755), 0);
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "a.png", "b.png"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("lumivane-batch: failed: a.png: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("directory"), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("out/a.tif")));
  EXPECT_EQ(ReadFile(dir_.File("out/b.tif")), SingleRun("b.png", "31", "0.2"));
  ExpectNoStateLeft();
}

TEST_F(BatchProcess, UnusableOutputOrStateDirectoryFailsEveryInput) {
  struct Case {
    const char* what;
    const char* mount;  // tmpfs options, or none
    bool readOnly;
    int mode;    // given to the directory, or -1
    bool state;  // the directory is TMPDIR rather than the output directory
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"read-only mount", "size=256k", true, -1, false, 1, "Read-only file system"},
      {"no free inodes", "size=256k,nr_inodes=1", false, -1, false, 1, "No space left on device"},
      {"not writable for the user", nullptr, false, 0555, false, 1, "Permission denied"},
      {"cannot be entered", nullptr, false, 0, false, 2, "cannot enter the output directory"},
      {"state directory with room for one file", "size=256k,nr_inodes=3", false, -1, true, 1,
       "cannot record its progress"},
  };
  SaveGray(RandomPicture(20, 20, 1), FIF_PNG, "a.png");
  SaveGray(RandomPicture(20, 20, 2), FIF_PNG, "b.png");
  AsPlainUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string place = c.state ? scratch_.File("state") : dir_.File("out");
    {
      std::unique_ptr<MountedDirectory> mounted;
      if (c.mount != nullptr) {
        mounted = std::make_unique<MountedDirectory>(place, c.mount);
        if (!mounted->mounted()) {
          std::cout << c.what << " skipped: " << mounted->reason() << "\n";
          continue;
        }
        if (c.readOnly) {
          ASSERT_EQ(mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
              << std::strerror(errno);
        }
      } else {
        ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
      }
      if (c.mode >= 0) {
        ASSERT_EQ(chmod(place.c_str(), static_cast<mode_t>(c.mode)), 0);
      }
      ProcessLimits limits;
      if (c.state) limits.environment.emplace_back("TMPDIR", place);
      const ProcessResult result = Batch({"-o", "out", "31", "0.2", "a.png", "b.png"}, limits);
      EXPECT_EQ(result.status, c.status);
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      if (c.status == 1) {
        EXPECT_NE(result.err.find("lumivane-batch: failed: a.png: "), std::string::npos);
        EXPECT_NE(result.err.find("lumivane-batch: failed: b.png: "), std::string::npos);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
      }
      chmod(place.c_str(), 0755);
      EXPECT_TRUE(Outputs().empty());
      ExpectNoStateLeft();
      if (c.state) {
        EXPECT_TRUE(std::filesystem::is_empty(place));
      }
    }
    std::filesystem::remove_all(place);
  }
}

// Every file and link under a directory, with what it holds or leads to.
std::map<std::string, std::string> Snapshot(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = entry.path().lexically_relative(directory).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = ReadFile(entry.path().string());
    } else {
      files[name] = "directory";
    }
  }
  return files;
}

TEST_F(BatchProcess, ResultsThatWouldReplaceInputsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    std::vector<std::string> pictures;
    std::vector<std::pair<std::string, std::string>> symlinks, hardLinks;  // {link, target}
    std::vector<std::string> args;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"its own name in the current directory",
       {"scan.tif", "other.png"},
       {},
       {},
       {"31", "0.2", "other.png", "scan.tif"},
       "scan.tif"},
      {"its own name, not there", {}, {}, {}, {"31", "0.2", "gone.tif"}, "gone.tif"},
      {"its own name in the output directory",
       {"out/scan.tif"},
       {},
       {},
       {"-o", "out", "31", "0.2", "out/scan.tif"},
       "scan.tif"},
      {"the output directory by another path",
       {"out/scan.tif"},
       {},
       {},
       {"-o", "out/../out/", "31", "0.2", "./out//scan.tif"},
       "scan.tif"},
      {"an input that is a symbolic link",
       {"real/x.png"},
       {{"x.tif", "real/x.png"}},
       {},
       {"31", "0.2", "x.tif"},
       "x.tif"},
      {"a hard link to another input",
       {"b.png", "c.png"},
       {},
       {{"out/b.tif", "c.png"}},
       {"-o", "out", "31", "0.2", "b.png", "c.png"},
       "b.tif"},
      {"a symbolic link to another input",
       {"b.png", "c.png"},
       {{"out/b.tif", "../c.png"}},
       {},
       {"-o", "out", "31", "0.2", "c.png", "b.png"},
       "b.tif"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string where = dir_.File("case" + std::to_string(i));
    for (const char* sub : {"", "/out", "/real"}) ASSERT_EQ(mkdir((where + sub).c_str(), 0755), 0);
    for (std::size_t j = 0; j < c.pictures.size(); ++j) {
      const Picture picture = MakeGrayBitmap(RandomPicture(20, 20, static_cast<unsigned>(j)));
      const std::string path = where + "/" + c.pictures[j];
      ASSERT_TRUE(FreeImage_Save(FreeImage_GetFIFFromFilename(path.c_str()), picture.get(),
                                 path.c_str(), 0));
    }
    for (const auto& link : c.symlinks) {
      std::filesystem::create_symlink(link.second, where + "/" + link.first);
    }
    for (const auto& link : c.hardLinks) {
      std::filesystem::create_hard_link(where + "/" + link.second, where + "/" + link.first);
    }
    const std::map<std::string, std::string> before = Snapshot(where);
    const ProcessResult result = BatchIn(where, c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "lumivane-batch: results would replace inputs: " + c.replaced + "\n");
    EXPECT_EQ(Snapshot(where), before);
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.File("tmp")));
  }
}

TEST_F(BatchProcess, RefusesToRunWithoutGnuTools) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "a.png");
  // A sort that knows no --version, as BusyBox's: it does sort, but not with -z.
  const std::string bin = scratch_.File("plain");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::ofstream(bin + "/sort")
      << "#!/bin/sh\n[ \"$1\" = --version ] && exit 1\nexec /usr/bin/sort \"$@\"\n";
  ASSERT_EQ(chmod((bin + "/sort").c_str(), 0755), 0);
  ProcessLimits limits;
  limits.environment.emplace_back("PATH", bin + ":" + std::getenv("PATH"));
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "a.png"}, limits);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "lumivane-batch: needs GNU coreutils and GNU findutils\n");
  EXPECT_TRUE(Outputs().empty());
}

// A check that could not run its program is told apart from a program that is not GNU's,
// with the shell's reason: no program of the name, or no process to run it in. The limit of
// processes does not hold root: there the batch is a user's of this run's own, whose one
// process it is, and its check's subshell the one more that the limit allows.
TEST_F(BatchProcess, ToldWhyTheCheckForGnuToolsDidNotRun) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "a.png");
  // xargs alone, without sort.
  const std::string bin = scratch_.File("xargs-alone");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::string xargs = "/usr/bin/xargs";
  if (!FileExists(xargs)) xargs = "/bin/xargs";
  std::filesystem::create_symlink(xargs, bin + "/xargs");
  ProcessLimits noSort;
  noSort.environment.emplace_back("PATH", bin);
  struct Case {
    const char* name;
    ProcessLimits limits;
    std::string script;
    std::string reason;
  };
  std::vector<Case> cases = {{"no sort", noSort, script_, "not found"}};
  // Other than root, the user's other processes would count against the limit.
  ReachableByOthers reachable;
  if (geteuid() == 0) {
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    ProcessLimits noProcess;
    noProcess.processes = 2;
    noProcess.user = static_cast<uid_t>(400000 + getpid() % 100000);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    cases.push_back({"no process", noProcess, reachable.Path(script_), "Cannot fork"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = c.script;
    const ProcessResult result = Batch({"-o", "out", "31", "0.2", "a.png"}, c.limits);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "lumivane-batch: cannot check for GNU coreutils: sort --version did "
              "not run (" +
                  c.reason + ")\n");
    EXPECT_TRUE(Outputs().empty());
  }
}

}  // namespace
