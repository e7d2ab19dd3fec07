// lumivane-batch as a process: many inputs in parallel, failures, name collisions, awkward
// names and interruption.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

// Runs lumivane-batch with dir_ as its working directory, where the inputs and the out directory
// lie, and with TMPDIR inside scratch_, so that leftovers in either place can be seen separately.
class BatchProcess : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(scratch_.File("tmp").c_str(), 0700), 0); }

  // Takes limits by value because it adds TMPDIR to its environment. Relative names in args, "out"
  // among them, are resolved in dir_.
  ProcessResult Batch(const std::vector<std::string>& args, ProcessLimits limits = {}) {
    std::vector<std::string> argv = {LUMIVANE_BATCH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The script's own state goes to a temporary directory we can watch.
    limits.environment.emplace_back("TMPDIR", scratch_.File("tmp"));
    return RunProcess(argv, dir_.path(), limits);
  }

  // The format is given apart from the name, so a name without an extension can still hold a PNG.
  // A failed save ends only this helper: the test that called it goes on.
  void SaveGray(const GrayPicture& gray, FREE_IMAGE_FORMAT format, const std::string& name) {
    const Picture picture = MakeGrayBitmap(gray);
    ASSERT_TRUE(FreeImage_Save(format, picture.get(), dir_.File(name).c_str(), 0)) << name;
  }

  // What lumivane alone makes of an input.
  std::string SingleRun(const std::string& input, const char* size, const char* weight) {
    // A directory of its own, since each single run writes the same name, filtered.tif. The input
    // is therefore passed by its path in dir_, not by its bare name.
    const TemporaryDirectory alone;
    const ProcessResult result = RunProcess({LUMIVANE_BINARY, dir_.File(input), size, weight},
                                            alone.path());
    EXPECT_EQ(result.status, 0) << input;
    return ReadFile(alone.File("filtered.tif"));
  }

  // Names in the output directory, hidden ones included.
  std::vector<std::string> Outputs() const {
    // A run refused before any work may not have made the directory, and iterating over a missing
    // one would throw.
    if (!FileExists(dir_.File("out"))) return {};
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File("out"))) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Takes every name in out that starts with a dot for a leftover, so it does not suit a test
  // whose inputs have such names themselves.
  void ExpectNoStateLeft() const {
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.File("tmp")));
    for (const std::string& name : Outputs()) EXPECT_NE(name[0], '.') << name;
  }

  TemporaryDirectory dir_;
  TemporaryDirectory scratch_;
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

TEST_F(BatchProcess, FailuresAreNamedAndTheRestFinish) {
  SaveGray(RandomPicture(50, 30, 1), FIF_PNG, "good1.png");
  SaveGray(RandomPicture(50, 30, 2), FIF_TIFF, "good2.tif");
  const Picture gray = MakeGrayBitmap(RandomPicture(20, 20, 3));
  const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, colour.get(), dir_.File("colour.png").c_str(), 0));
  // The two bad inputs stand between the good ones, so good2.tif also shows that the batch goes on
  // after a failure.
  const ProcessResult result =
      Batch({"-j", "2", "-o", "out", "31", "0.2", "good1.png", "missing.png", "colour.png", "good2.tif"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("lumivane-batch: failed: missing.png: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("lumivane-batch: failed: colour.png: Unsupported color mode."),
            std::string::npos)
      << result.err;
  // One line for each failed input, and none for those that succeed.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
  EXPECT_EQ(Outputs(), (std::vector<std::string>{"good1.tif", "good2.tif"}));
  EXPECT_EQ(ReadFile(dir_.File("out/good2.tif")), SingleRun("good2.tif", "31", "0.2"));
  ExpectNoStateLeft();
}

TEST_F(BatchProcess, NameCollisionsAreRefusedBeforeAnyWork) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "scan.png");
  ASSERT_EQ(mkdir(dir_.File("other").c_str(), 0755), 0);
  SaveGray(RandomPicture(10, 10, 2), FIF_TIFF, "other/scan.tif");
  SaveGray(RandomPicture(10, 10, 3), FIF_PNG, "fine.png");
  // Both scan.png and other/scan.tif would become out/scan.tif. The input fine.png comes first and
  // collides with nothing, so an empty out shows that the names are compared before the first
  // conversion.
  const ProcessResult result = Batch({"-o", "out", "31", "0.2", "fine.png", "scan.png", "other/scan.tif"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("same result name: scan"), std::string::npos) << result.err;
  EXPECT_TRUE(Outputs().empty());
  ExpectNoStateLeft();
}

TEST_F(BatchProcess, UsageErrors) {
  SaveGray(RandomPicture(10, 10, 1), FIF_PNG, "a.png");
  // In turn: no arguments, no inputs, zero jobs, a job count that is no number, and an unknown
  // option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"31", "0.2"}, {"-j", "0", "31", "0.2", "a.png"}, {"-j", "x", "31", "0.2", "a.png"},
           {"-q", "31", "0.2", "a.png"}}) {
    const ProcessResult result = Batch(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(result.err.empty());
  }
  // No row gives -o, so the check looks for a result in the working directory, not in out.
  EXPECT_FALSE(FileExists(dir_.File("a.tif")));
}

TEST_F(BatchProcess, AwkwardNamesWork) {
  // The name -dash.png follows the size and weight and must be taken as an input, not as options.
  // The dot that starts .hidden begins no extension: the whole name stays and .tif is added.
  const std::vector<std::string> names = {"a b.png", "it's \"quoted\".png", "new\nline.png",
                                          "-dash.png", "no extension", ".hidden"};
  std::vector<std::string> args = {"-o", "out", "31", "0.2"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SaveGray(RandomPicture(30, 20, static_cast<unsigned>(i)), FIF_PNG, names[i]);
    args.push_back(names[i]);
  }
  const ProcessResult result = Batch(args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Outputs(),
            (std::vector<std::string>{"-dash.tif", ".hidden.tif", "a b.tif", "it's \"quoted\".tif",
                                      "new\nline.tif", "no extension.tif"}));
  EXPECT_EQ(ReadFile(dir_.File("out/new\nline.tif")), SingleRun("new\nline.png", "31", "0.2"));
  // ExpectNoStateLeft would take the rightful result .hidden.tif for a leftover, so only TMPDIR is
  // checked.
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.File("tmp")));
}

TEST_F(BatchProcess, InterruptLeavesNoTemporaryDirectory) {
  std::vector<std::string> args = {"-j", "2", "-o", "out", "31", "0.2"};
  for (int i = 0; i < 8; ++i) {
    const std::string name = "noise" + std::to_string(i) + ".bmp";
    // Nine million pixels of noise in each input keep the batch busy long enough to be interrupted
    // in the middle.
    SaveGray(RandomPicture(3000, 3000, static_cast<unsigned>(i)), FIF_BMP, name);
    args.push_back(name);
  }
  // A name with this prefix in out shows that a conversion has begun; it is the condition on which
  // the signal is sent.
  const auto converting = [&] {
    for (const std::string& name : Outputs()) {
      if (name.rfind(".lumivane-batch.", 0) == 0) return true;
    }
    return false;
  };
  // Built here because Batch runs the process to its end and has no way to send a signal.
  std::vector<std::string> argv = {LUMIVANE_BATCH};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessLimits limits;
  limits.environment.emplace_back("TMPDIR", scratch_.File("tmp"));
  bool sent = false;
  const ProcessResult result =
      RunProcessAndSignal(argv, dir_.path(), limits, converting, SIGINT, &sent);
  // If the batch ended before the signal could be sent, the checks below would say nothing about
  // interruption.
  ASSERT_TRUE(sent);
  // The shell's convention for an end by signal: 128 plus the signal's number, 2 for SIGINT.
  EXPECT_EQ(result.status, 130) << result.err;
  ExpectNoStateLeft();
  // Whatever finished before the interrupt is a whole result.
  for (const std::string& name : Outputs()) {
    // Loading decodes the picture, so a result cut off by the interrupt would be noticed, not just
    // a missing one.
    const Picture done(FreeImage_Load(FIF_TIFF, dir_.File("out/" + name).c_str(), 0));
    EXPECT_TRUE(done) << name;
  }
  // And nothing is still running to leave something later.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ExpectNoStateLeft();
}

}  // namespace
