// The tool against a decoder taken over: the forged decoder (support/forged_decoder.cpp),
// preloaded, speaks records in place of the library's decoding, and the tool must end each
// lie in one line, exit status 1, without a signal and without writing anything.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/pictures.h"
#include "support/process.h"

namespace {

const char kPrevious[] = "the result of an earlier run";

class ForgedDecoder : public testing::Test {
 protected:
  void SetUp() override {
    const Picture gray = MakeGrayBitmap(RandomPicture(16, 8, 5));
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, gray.get(), dir_.File("in.png").c_str(), 0));
  }

  ProcessResult Run(const std::string& answer, ProcessLimits limits = ProcessLimits{},
                    const std::string& input = "in.png") {
    Prepare(answer, &limits);
    return RunProcess({LUMIVANE_BINARY, input, "5", "0.2"}, dir_.path(), limits);
  }

  // Runs the tool as Run does, killing it should it still run after a while; *hung tells
  // whether it was.
  ProcessResult RunBounded(const std::string& answer, bool* hung) {
    ProcessLimits limits;
    Prepare(answer, &limits);
    const auto start = std::chrono::steady_clock::now();
    return RunProcessAndSignal(
        {LUMIVANE_BINARY, "in.png", "5", "0.2"}, dir_.path(), limits,
        [start] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(30); },
        SIGKILL, hung);
  }

  void Prepare(const std::string& answer, ProcessLimits* limits) {
    limits->environment.emplace_back("LD_PRELOAD", LUMIVANE_FORGED_DECODER);
    limits->environment.emplace_back("LUMIVANE_FORGED_ANSWER", answer);
#if LUMIVANE_SANITIZED
    // The sanitizers' runtime would be loaded after the forged decoder.
    limits->environment.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
#endif
    std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << kPrevious;
  }

  // The run failed in the one line that tells of the decoder, and left everything as it was.
  void ExpectFailed(const ProcessResult& result, const std::string& what,
                    const std::string& input = "in.png") {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "lumivane: decoding " + input + " failed: " + what + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
    EXPECT_EQ(dir_.List(), names_);
  }

  TemporaryDirectory dir_;
  std::vector<std::string> names_ = {"filtered.tif", "in.png"};  // in the directory, sorted
};

constexpr char kNonsense[] = "the decoder's answer made no sense";

TEST_F(ForgedDecoder, EachLieIsTheDecodersAnswerMakingNoSense) {
  const char* const answers[] = {
      "short-pitch",
      "file-short-of-offset-and-pixels",
      "file-shrunk",
      "file-unsealable",
      "page-out-of-order",
      "failed-page-of-another-number",
      "too-many-inline-bytes",
      "record-of-the-wrong-size",
      "missing-descriptor",
      "extra-descriptor",
      "text-with-a-descriptor",
      "a-depth-its-type-has-not",
      "more-pixels-than-memory",
      "three-jpeg-components",
      // Rows told to a tool that never asks for them.
      "rows-then-their-picture",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    ExpectFailed(Run(answer), kNonsense);
  }
}

// The components of a JPEG decoded whole, which raise the decoder's budget of memory, are
// believed of an input that is a JPEG, up to the most the library decodes.
TEST_F(ForgedDecoder, OnlyAJpegHasComponents) {
  const Picture gray = MakeGrayBitmap(RandomPicture(16, 8, 5));
  ASSERT_TRUE(FreeImage_Save(FIF_JPEG, gray.get(), dir_.File("in.jpg").c_str(), 0));
  names_ = {"filtered.tif", "in.jpg", "in.png"};
  ExpectFailed(Run("eleven-jpeg-components", ProcessLimits{}, "in.jpg"), kNonsense, "in.jpg");
  const ProcessResult result = Run("three-jpeg-components", ProcessLimits{}, "in.jpg");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const Picture written(FreeImage_Load(FIF_TIFF, dir_.File("filtered.tif").c_str(), 0));
  ASSERT_TRUE(written);
  EXPECT_EQ(FreeImage_GetWidth(written.get()), 16U);
}

// A decoder that never reads the parent's answers cannot hold the parent in a send: the
// parent has nothing more to say to a decoder that has not read what it said.
TEST_F(ForgedDecoder, AnswersNeverReadHoldNothingUp) {
  bool hung = false;
  const ProcessResult result = RunBounded("claims-never-waited-for", &hung);
  EXPECT_FALSE(hung);
  ExpectFailed(result, kNonsense);
}

// Under an address space smaller than the file or the claim of the tests below, a parent
// that took memory on the decoder's word would fail for want of it.
ProcessLimits SmallAddressSpace() {
  ProcessLimits limits;
  limits.addressSpace = rlim_t{2} << 30;
  return limits;
}

// The parent maps the picture's pixels, not the whole file they came in.
TEST_F(ForgedDecoder, APictureCostsItsPixelsNotItsFile) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  const ProcessResult result = Run("four-pixels-at-the-end-of-a-sparse-file", SmallAddressSpace());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const Picture written(FreeImage_Load(FIF_TIFF, dir_.File("filtered.tif").c_str(), 0));
  ASSERT_TRUE(written);
  EXPECT_EQ(FreeImage_GetWidth(written.get()), 2U);
  EXPECT_EQ(FreeImage_GetHeight(written.get()), 2U);
}

// The parent takes memory for an inline picture as its bytes come, not as it is claimed.
TEST_F(ForgedDecoder, AnInlinePictureCostsTheBytesThatCame) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  ExpectFailed(Run("a-huge-inline-claim", SmallAddressSpace()), kNonsense);
}

// The decoder client alone, asking for the picture's rows as they are filled, against a
// decoder that tells them: every lie ends in the one line, and none is waited for longer than
// the decoder's time.
class ForgedRows : public ForgedDecoder {
 protected:
  ProcessResult Follow(const std::string& answer) {
    ProcessLimits limits;
    Prepare(answer, &limits);
    return RunProcess({LUMIVANE_FOLLOW_ROWS, "0.5", "2", "in.png"}, dir_.path(), limits);
  }

  void ExpectFollowFailed(const std::string& answer, const std::string& what) {
    SCOPED_TRACE(answer);
    const ProcessResult result = Follow(answer);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "lumivane: decoding in.png failed: " + what + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
  }
};

TEST_F(ForgedRows, EachLieAboutTheRowsEndsTheDecode) {
  const struct {
    const char* answer;
    const char* what;
  } lies[] = {
      {"rows-beyond-the-height", kNonsense},
      {"rows-going-back", kNonsense},
      {"told-picture-in-another-file", kNonsense},
      {"told-picture-of-another-height", kNonsense},
      {"picture-started-unsealable", kNonsense},
      {"rows-then-the-end", "the decoder ended without an answer (status 0)"},
      {"rows-then-silence", "the decoder stopped responding"},
  };
  for (const auto& lie : lies) ExpectFollowFailed(lie.answer, lie.what);
}

// The picture whose rows were told comes whole, in the file they were told in.
TEST_F(ForgedRows, RowsThenTheirPictureIsThePicture) {
  const ProcessResult result = Follow("rows-then-their-picture");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.substr(0, 9), "16 8 8 8 ");
}

}  // namespace
