// The options form of the command line: its usage errors and the fixed form's, read and
// answered in this process, a few through the tool; and the tool run as a process, each
// option's main path, settings from the resolution, the result under another name or on
// standard output, gray levels from colour and 16 bits, and three arguments that stay the
// fixed form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binarization/methods/methods.h"
#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "tool/command_line.h"

namespace {

constexpr unsigned k300Dpi = 11811;  // dots per metre
constexpr unsigned k600Dpi = 23622;
constexpr unsigned kNoDpi = 0;  // saved without a resolution, read back as FreeImage's 72 dpi
const std::string kPrevious = "the previous result, which a failed run must not touch";
const std::string kTryHelp = "Try 'lumivane --help' for more information.\n";
const std::string kNote = std::string("lumivane: ") + kAssumedResolutionNote + "\n";

// A small page that the methods tell apart: paper lit unevenly under a dark stain, strokes
// of several widths and contrasts, faint strokes, single dark specks, and noise.
GrayPicture DocumentPage(int width, int height, unsigned seed) {
  GrayPicture page{width, height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) *
                                             static_cast<std::size_t>(height))};
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int paper = 110 + 120 * x / width + 20 * y / height;
      const int dx = x - width / 3;
      const int dy = y - height / 2;
      if (dx * dx + dy * dy < width * height / 12) paper -= 60;
      int value = paper + static_cast<int>(random() % 31) - 15;
      if (y % 17 < 3 && x % 23 < 15) value = paper - 55;   // strokes as dark as the paper allows
      if (x % 31 < 2 && y % 40 < 30) value = 60;           // dark strokes
      if (y % 29 == 11 && x % 13 < 9) value = paper - 25;  // faint strokes
      if (random() % 61 == 0) value = paper - 70;          // specks
      value = value < 0 ? 0 : value > 255 ? 255 : value;
      page.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(value);
    }
  }
  return page;
}

BinarizationSettings Given(BinarizationMethod method, int size, double weight,
                           std::int64_t minInk = 0) {
  BinarizationSettings settings;
  settings.method = method;
  settings.size = size;
  settings.weight = weight;
  settings.minInk = minInk;
  return settings;
}

BinarizationSettings Background(int backgroundSize) {
  BinarizationSettings settings;
  settings.method = BinarizationMethod::kNormalisedOtsu;
  settings.backgroundSize = backgroundSize;
  return settings;
}

// The decisions that settings give on page, worked out in this process.
std::vector<std::uint8_t> Expected(const GrayPicture& page, const BinarizationSettings& settings) {
  const Picture source = MakeGrayBitmap(page);
  const Picture result(BinarizeWithMethod(source.get(), settings));
  return result ? ReadBits(result.get()) : std::vector<std::uint8_t>{};
}

struct MultiBitmapCloser {
  void operator()(FIMULTIBITMAP* pages) const { FreeImage_CloseMultiBitmap(pages, 0); }
};
using MultiPicture = std::unique_ptr<FIMULTIBITMAP, MultiBitmapCloser>;

class OptionsProcess : public testing::Test {
 protected:
  ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LUMIVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path());
  }

  void Save(FIBITMAP* picture, FREE_IMAGE_FORMAT format, const std::string& name) {
    ASSERT_TRUE(FreeImage_Save(format, picture, dir_.File(name).c_str(), 0)) << name;
  }

  void SavePage(const GrayPicture& gray, unsigned dotsPerMetre, const std::string& name) {
    const Picture picture = MakeGrayBitmap(gray, dotsPerMetre);
    Save(picture.get(), FIF_PNG, name);
  }

  void WritePrevious() { std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << kPrevious; }

  // The decisions of a one-bit result file, and its resolution in dots per metre.
  std::vector<std::uint8_t> ResultBits(const std::string& name, unsigned* dotsPerMetre = nullptr) {
    const Picture result(FreeImage_Load(FIF_TIFF, dir_.File(name).c_str(), 0));
    if (!result || FreeImage_GetBPP(result.get()) != 1) return {};
    if (dotsPerMetre != nullptr) *dotsPerMetre = FreeImage_GetDotsPerMeterX(result.get());
    return ReadBits(result.get());
  }

  TemporaryDirectory dir_;
  const GrayPicture page_ = DocumentPage(160, 120, 3);
};

// Each method, setting and resolution: the file a run writes holds what those settings give.
struct MethodCase {
  const char* name;
  std::vector<std::string> options;
  const char* size;
  const char* weight;
  unsigned dotsPerMetre;
  std::function<BinarizationSettings()> settings;
  std::string err;  // standard error, exactly
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class MethodOptions : public OptionsProcess, public testing::WithParamInterface<MethodCase> {};

TEST_P(MethodOptions, ResultIsWhatTheSettingsGive) {
  const MethodCase& c = GetParam();
  SavePage(page_, c.dotsPerMetre, "page.png");
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"page.png", c.size, c.weight});
  const ProcessResult result = Run(args);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, 0);
  unsigned dotsPerMetre = 0;
  const std::vector<std::uint8_t> white = ResultBits("filtered.tif", &dotsPerMetre);
  ASSERT_FALSE(white.empty());
  EXPECT_EQ(white, Expected(page_, c.settings()));
  // The result keeps the resolution the input records, whatever was assumed.
  EXPECT_EQ(dotsPerMetre, c.dotsPerMetre == kNoDpi ? 2835u : c.dotsPerMetre);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "page.png"}));
}

const BinarizationMethod kSauvola = BinarizationMethod::kSauvola;
const BinarizationMethod kRange = BinarizationMethod::kSauvolaPageRange;
const BinarizationMethod kWolf = BinarizationMethod::kWolf;
const BinarizationMethod kNormalised = BinarizationMethod::kNormalisedOtsu;

INSTANTIATE_TEST_SUITE_P(
    Cases, MethodOptions,
    testing::Values(
        MethodCase{"Sauvola",
                   {"-m", "sauvola"},
                   "7",
                   "0.2",
                   k300Dpi,
                   [] { return Given(kSauvola, 7, 0.2); },
                   ""},
        MethodCase{"PageRange",
                   {"--method=page-range"},
                   "9",
                   "0.3",
                   k300Dpi,
                   [] { return Given(kRange, 9, 0.3); },
                   ""},
        MethodCase{"Wolf",
                   {"--method", "wolf"},
                   "9",
                   "0.4",
                   k300Dpi,
                   [] { return Given(kWolf, 9, 0.4); },
                   ""},
        MethodCase{"NormalisedWindow",
                   {"-mnormalised"},
                   "41",
                   "auto",
                   k300Dpi,
                   [] { return Background(41); },
                   ""},
        MethodCase{"NormalizedAutoAt600",
                   {"--method=normalized"},
                   "auto",
                   "auto",
                   k600Dpi,
                   [] { return SettingsForResolution(kNormalised, 600); },
                   ""},
        MethodCase{"SauvolaAutoAt300",
                   {"-m", "sauvola"},
                   "auto",
                   "auto",
                   k300Dpi,
                   [] { return SettingsForResolution(kSauvola, 300); },
                   ""},
        MethodCase{"WolfAutoSizeAt600",
                   {"-m", "wolf"},
                   "auto",
                   "0.3",
                   k600Dpi,
                   [] {
                     BinarizationSettings settings = SettingsForResolution(kWolf, 600);
                     settings.weight = 0.3;
                     return settings;
                   },
                   ""},
        MethodCase{"PageRangeAutoWeight",
                   {"-m", "page-range"},
                   "9",
                   "auto",
                   k300Dpi,
                   [] {
                     BinarizationSettings settings = SettingsForResolution(kRange, 300);
                     settings.size = 9;
                     return settings;
                   },
                   ""},
        MethodCase{"DegradedAt300",
                   {"--degraded"},
                   "auto",
                   "auto",
                   k300Dpi,
                   [] { return DegradedPageSettings(300); },
                   ""},
        MethodCase{"DegradedAt600",
                   {"--degraded"},
                   "auto",
                   "auto",
                   k600Dpi,
                   [] { return DegradedPageSettings(600); },
                   ""},
        MethodCase{"DegradedWindowGiven",
                   {"--degraded"},
                   "41",
                   "auto",
                   k300Dpi,
                   [] {
                     BinarizationSettings settings = DegradedPageSettings(300);
                     settings.backgroundSize = 41;
                     return settings;
                   },
                   ""},
        MethodCase{"DegradedWithoutDespeckling",
                   {"--degraded", "--despeckle=0"},
                   "auto",
                   "auto",
                   k300Dpi,
                   [] {
                     BinarizationSettings settings = DegradedPageSettings(300);
                     settings.minInk = 0;
                     return settings;
                   },
                   ""},
        MethodCase{"DespeckleAfterWolf",
                   {"--despeckle=5", "-m", "wolf"},
                   "9",
                   "0.4",
                   k300Dpi,
                   [] { return Given(kWolf, 9, 0.4, 5); },
                   ""},
        MethodCase{"DespeckleAutoAt600",
                   {"--despeckle=auto"},
                   "7",
                   "0.2",
                   k600Dpi,
                   [] { return Given(kSauvola, 7, 0.2, DegradedPageSettings(600).minInk); },
                   ""},
        MethodCase{"AbbreviatedOptions",
                   {"--meth=wolf", "--desp", "3"},
                   "9",
                   "0.4",
                   k300Dpi,
                   [] { return Given(kWolf, 9, 0.4, 3); },
                   ""},
        MethodCase{"NoResolutionRecorded",
                   {"-m", "wolf"},
                   "auto",
                   "auto",
                   kNoDpi,
                   [] { return SettingsForResolution(kWolf, 300); },
                   kNote},
        MethodCase{"NoResolutionDegraded",
                   {"--degraded"},
                   "auto",
                   "auto",
                   kNoDpi,
                   [] { return DegradedPageSettings(300); },
                   kNote},
        MethodCase{"AssumedResolution",
                   {"--dpi=600", "-m", "wolf"},
                   "auto",
                   "auto",
                   kNoDpi,
                   [] { return SettingsForResolution(kWolf, 600); },
                   ""},
        MethodCase{"LeastAssumedResolution",
                   {"--dpi=100", "-m", "wolf"},
                   "auto",
                   "auto",
                   kNoDpi,
                   [] { return SettingsForResolution(kWolf, 100); },
                   ""},
        MethodCase{"MostAssumedResolution",
                   {"--dpi=4800", "-m", "wolf"},
                   "auto",
                   "auto",
                   kNoDpi,
                   [] { return SettingsForResolution(kWolf, 4800); },
                   ""},
        MethodCase{"RecordedResolutionBeforeTheAssumed",
                   {"--dpi=600", "--degraded"},
                   "auto",
                   "auto",
                   k300Dpi,
                   [] { return DegradedPageSettings(300); },
                   ""},
        MethodCase{"NumbersNeedNoResolution",
                   {"-m", "wolf"},
                   "9",
                   "0.4",
                   kNoDpi,
                   [] { return Given(kWolf, 9, 0.4); },
                   ""},
        MethodCase{
            "WeightIgnoredByTheNormalisedMethod",
            {"-m", "normalised"},
            "41",
            "0.3",
            k300Dpi,
            [] { return Background(41); },
            "lumivane: warning: the normalised method takes no weight: \"0.3\" is ignored (give "
            "auto)\n"},
        MethodCase{"DpiWithNothingAuto",
                   {"--dpi=600", "-m", "sauvola"},
                   "7",
                   "0.2",
                   kNoDpi,
                   [] { return Given(kSauvola, 7, 0.2); },
                   "lumivane: warning: --dpi has no effect: no setting follows the resolution\n"},
        MethodCase{"LastOfARepeatedOption",
                   {"-m", "wolf", "-m", "page-range"},
                   "9",
                   "0.3",
                   k300Dpi,
                   [] { return Given(kRange, 9, 0.3); },
                   ""},
        MethodCase{"EndOfOptions",
                   {"-m", "wolf", "--"},
                   "9",
                   "0.4",
                   k300Dpi,
                   [] { return Given(kWolf, 9, 0.4); },
                   ""}),
    [](const testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// Every resolution from 100 to 4800 dpi that a file records counts, its bounds included,
// in each format that records one: FreeImage keeps it in whole dots per metre (100 dpi as
// 99.9998), and the settings follow it without the note that none is recorded.
TEST_F(OptionsProcess, RecordedResolutionsCountFromTheLeastToTheMost) {
  const struct {
    FREE_IMAGE_FORMAT format;
    const char* name;
  } formats[] = {{FIF_PNG, "page.png"}, {FIF_TIFF, "page.tif"}, {FIF_JPEG, "page.jpg"}};
  for (const auto& format : formats) {
    for (const int dotsPerInch : {100, 300, 4800}) {
      SCOPED_TRACE(std::string(format.name) + " at " + std::to_string(dotsPerInch) + " dpi");
      const auto dotsPerMetre = static_cast<unsigned>(std::lround(dotsPerInch / 0.0254));
      const Picture saved = MakeGrayBitmap(page_, dotsPerMetre);
      Save(saved.get(), format.format, format.name);
      // As the run reads it: a JPEG's pixels are not those saved.
      const Picture read(FreeImage_Load(format.format, dir_.File(format.name).c_str(), 0));
      ASSERT_TRUE(read);
      ASSERT_EQ(FreeImage_GetDotsPerMeterX(read.get()), dotsPerMetre);
      const Picture expected(
          BinarizeWithMethod(read.get(), SettingsForResolution(kWolf, dotsPerInch)));
      ASSERT_TRUE(expected);
      const ProcessResult result = Run({"-m", "wolf", format.name, "auto", "auto"});
      EXPECT_EQ(result.err, "");
      ASSERT_EQ(result.status, 0);
      EXPECT_TRUE(ResultBits("filtered.tif") == ReadBits(expected.get()));
    }
  }
}

// The table above can only tell the methods apart where they decide differently.
TEST(MethodFixture, EveryMethodAndSettingDecidesDifferently) {
  const GrayPicture page = DocumentPage(160, 120, 3);
  const std::vector<BinarizationSettings> settings = {
      Given(kSauvola, 7, 0.2),
      Given(kRange, 9, 0.3),
      Given(kWolf, 9, 0.4),
      Given(kWolf, 9, 0.4, 5),
      Background(41),
      SettingsForResolution(kNormalised, 600),
      SettingsForResolution(kSauvola, 300),
      SettingsForResolution(kWolf, 300),
      SettingsForResolution(kWolf, 600),
      DegradedPageSettings(300),
      DegradedPageSettings(600),
  };
  std::vector<std::vector<std::uint8_t>> results;
  for (const BinarizationSettings& setting : settings) results.push_back(Expected(page, setting));
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].empty()) << i;
    for (std::size_t j = 0; j < i; ++j) {
      std::size_t differ = 0;
      for (std::size_t k = 0; k < results[i].size() && k < results[j].size(); ++k)
        differ += results[i][k] != results[j][k];
      EXPECT_NE(results[i], results[j]) << j << " and " << i << " differ in " << differ;
    }
  }
}

// Every fault of the options form is a usage error, told before the input is touched: the
// reason, the commands that would work, the pointer to --help, and status 2.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;     // after "lumivane: "
  std::string hints = "";  // whole lines between it and the pointer to --help
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

const UsageCase kUsageCases[] = {
    UsageCase{"UnknownMethod",
              {"--method=otsu", "page.png", "7", "0.2"},
              "--method must be sauvola, page-range, wolf or normalised, not \"otsu\""},
    UsageCase{"ValueAtTheEnd", {"-m"}, "option -m needs a value"},
    UsageCase{"LongValueAtTheEnd", {"--output"}, "option --output needs a value"},
    UsageCase{"UnknownLongOption",
              {"--threshold=3", "page.png", "7", "0.2"},
              "unknown option --threshold"},
    UsageCase{"UnknownShortOption", {"-x", "page.png", "7", "0.2"}, "unknown option -x"},
    UsageCase{"AmbiguousPrefix", {"--d", "page.png", "7", "0.2"}, "option --d is ambiguous"},
    UsageCase{"ValueForAFlag",
              {"--degraded=yes", "page.png", "auto", "auto"},
              "option --degraded takes no value"},
    UsageCase{"TooFewArguments",
              {"-m", "wolf", "page.png", "7"},
              "INPUT, SIZE and WEIGHT must follow the options, but 2 arguments do"},
    UsageCase{"TooManyArguments",
              {"-m", "wolf", "page.png", "7", "0.2", "x"},
              "INPUT, SIZE and WEIGHT must follow the options, but 4 arguments do"},
    UsageCase{"OptionAfterTheArguments",
              {"-m", "wolf", "page.png", "7", "0.2", "--gray"},
              "INPUT, SIZE and WEIGHT must follow the options, but 4 arguments do",
              "lumivane: options come before the arguments: lumivane -m wolf --gray page.png "
              "7 0.2\n"},
    UsageCase{"OneArgument",
              {"-m", "wolf", "page.png"},
              "INPUT, SIZE and WEIGHT must follow the options, but 1 argument does"},
    UsageCase{
        "FlagWithAValue", {"--gray=1", "page.png", "7", "0.2"}, "option --gray takes no value"},
    UsageCase{"SizeWithText",
              {"-m", "wolf", "page.png", "7px", "0.2"},
              "SIZE must be a whole number of pixels or auto, not \"7px\""},
    UsageCase{"NegativeSize",
              {"-m", "wolf", "page.png", "-7", "0.2"},
              "SIZE must be a whole number of pixels or auto, not \"-7\""},
    UsageCase{"SizeBeyondAnInt",
              {"-m", "wolf", "page.png", "2147483648", "0.2"},
              "SIZE must be a whole number of pixels or auto, not \"2147483648\""},
    UsageCase{"NoBackgroundWindow",
              {"-m", "normalised", "page.png", "0", "auto"},
              "SIZE must be a whole number of pixels from 1 or auto, not \"0\""},
    UsageCase{"WeightWithAComma",
              {"-m", "wolf", "page.png", "7", "0,5"},
              "WEIGHT must be a decimal number or auto, not \"0,5\""},
    UsageCase{"WeightWithoutItsExponent",
              {"-m", "wolf", "page.png", "7", "1e"},
              "WEIGHT must be a decimal number or auto, not \"1e\""},
    UsageCase{"WeightWithAFortranExponent",
              {"-m", "wolf", "page.png", "7", "5d-1"},
              "WEIGHT must be a decimal number or auto, not \"5d-1\""},
    UsageCase{"InfiniteWeight",
              {"-m", "wolf", "page.png", "7", "1e999"},
              "WEIGHT must be a decimal number or auto, not \"1e999\""},
    UsageCase{"EmptyWeight",
              {"-m", "wolf", "page.png", "7", ""},
              "WEIGHT must be a decimal number or auto, not \"\""},
    UsageCase{"NegativeDespeckle",
              {"--despeckle=-1", "page.png", "7", "0.2"},
              "--despeckle must be a whole number of pixels or auto, not \"-1\""},
    UsageCase{"EmptyDespeckle",
              {"--despeckle=", "page.png", "7", "0.2"},
              "--despeckle must be a whole number of pixels or auto, not \"\""},
    UsageCase{"CoarseDpi",
              {"--dpi=99", "page.png", "auto", "auto"},
              "--dpi must be a whole number of dots per inch from 100 to 4800, not \"99\""},
    UsageCase{"FineDpi",
              {"--dpi=4801", "page.png", "auto", "auto"},
              "--dpi must be a whole number of dots per inch from 100 to 4800, not \"4801\""},
    UsageCase{"DpiInOtherUnits",
              {"--dpi=300dpi", "page.png", "auto", "auto"},
              "--dpi must be a whole number of dots per inch from 100 to 4800, not "
              "\"300dpi\""},
    UsageCase{"NoOutputName",
              {"-o", "", "page.png", "7", "0.2"},
              "-o needs a file name, or - for standard output"},
    UsageCase{"DegradedWithAnotherMethod",
              {"--degraded", "-m", "wolf", "page.png", "auto", "auto"},
              "--degraded is the normalised method: it takes no other --method"},
    // Three arguments whose first is one of the tool's options: the traps of before, each
    // "cannot open" the option, or a white page.
    UsageCase{"GrayBeforeTwoArguments",
              {"--gray", "photo.png", "61"},
              "INPUT, SIZE and WEIGHT must follow the options, but 2 arguments do"},
    UsageCase{"OutputBeforeOneArgument",
              {"-o", "out.tif", "photo.png"},
              "INPUT, SIZE and WEIGHT must follow the options, but 1 argument does"},
    UsageCase{"DegradedBeforeTwoArguments",
              {"--degraded", "auto", "auto"},
              "INPUT, SIZE and WEIGHT must follow the options, but 2 arguments do"},
    UsageCase{"PrefixWithItsValueBeforeOneArgument",
              {"--meth", "wolf", "photo.png"},
              "INPUT, SIZE and WEIGHT must follow the options, but 1 argument does"},
    UsageCase{
        "AmbiguousPrefixBeforeTwoArguments", {"--d", "photo.png", "61"}, "option --d is ambiguous"},
    // Swapped: the command that works.
    UsageCase{"SwappedSizeAndWeight",
              {"-m", "wolf", "page.png", "0.5", "61"},
              "SIZE must be a whole number of pixels or auto, not \"0.5\"",
              "lumivane: the size and the weight seem swapped: did you mean `lumivane -m wolf "
              "page.png 61 0.5`?\n"},
    // auto in the fixed form reads the other argument as with options: wholly a number.
    UsageCase{"FixedFormWithAutoAndACommaWeight",
              {"page.png", "auto", "0,5"},
              "WEIGHT must be a decimal number or auto, not \"0,5\""},
};

// What the tool prints and the status it ends with for a command line that asks for no run,
// read and answered in this process; status -1 for one that asks for a run.
struct Answer {
  std::string out;
  std::string err;
  int status;
};

// A command line as main receives it, "lumivane" first, read in this process; the value
// points into it.
class CommandLine {
 public:
  explicit CommandLine(const std::vector<std::string>& args) : words_{"lumivane"} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (std::string& word : words_) argv_.push_back(&word[0]);
    argv_.push_back(nullptr);
  }
  ToolOptions Read() { return ReadCommandLine(static_cast<int>(words_.size()), argv_.data()); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

Answer AnswerTo(const std::vector<std::string>& args) {
  CommandLine commandLine(args);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const ToolOptions options = commandLine.Read();
  const int status = options.action == CommandAction::kRun ? -1 : AnswerCommandLine(options);
  std::fflush(stdout);
  std::fflush(stderr);
  Answer answer;
  answer.out = testing::internal::GetCapturedStdout();
  answer.err = testing::internal::GetCapturedStderr();
  answer.status = status;
  return answer;
}

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, AreToldWithTheCommandsThatWork) {
  const UsageCase& c = GetParam();
  const Answer answer = AnswerTo(c.args);
  EXPECT_EQ(answer.out, "");
  EXPECT_EQ(answer.err, "lumivane: " + c.message + "\n" + c.hints + kTryHelp);
  EXPECT_EQ(answer.status, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageErrors, testing::ValuesIn(kUsageCases),
                         [](const testing::TestParamInfo<UsageCase>& info) {
                           return std::string(info.param.name);
                         });

// A few of them through the whole tool: the same lines, and nothing read or written.
std::vector<UsageCase> EndToEndCases() {
  std::vector<UsageCase> chosen;
  for (const UsageCase& c : kUsageCases) {
    for (const char* name : {"UnknownMethod", "ValueAtTheEnd", "OptionAfterTheArguments",
                             "SwappedSizeAndWeight", "FixedFormWithAutoAndACommaWeight"}) {
      if (std::string(c.name) == name) chosen.push_back(c);
    }
  }
  return chosen;
}

class UsageErrorsOfTheTool : public OptionsProcess,
                             public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrorsOfTheTool, AreToldAndNothingIsWritten) {
  const UsageCase& c = GetParam();
  SavePage(page_, k300Dpi, "page.png");
  WritePrevious();
  const ProcessResult result = Run(c.args);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: " + c.message + "\n" + c.hints + kTryHelp);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "page.png"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageErrorsOfTheTool, testing::ValuesIn(EndToEndCases()),
                         [](const testing::TestParamInfo<UsageCase>& info) {
                           return std::string(info.param.name);
                         });

// The fixed form's own: its usage line on standard output, where the argument count is not
// three, with the command that would work on standard error; a negative size on standard
// error alone. No pointer to --help.
TEST(FixedFormUsageErrors, AreToldAsTheyHaveAlwaysBeen) {
  const std::string usage = "Usage : lumivane <input_file> <size (int)> <weight (double)>\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, usage, ""},
      {{"page.png", "61"}, usage, ""},
      {{"-"}, usage, ""},
      {{"page.png", "61", "0.5", "-o", "out.tif"},
       usage,
       "lumivane: options come before the arguments: lumivane -o out.tif page.png 61 0.5\n"},
      {{"page.png", "61", "0.5", "--gray"},
       usage,
       "lumivane: options come before the arguments: lumivane --gray page.png 61 0.5\n"},
      {{"page.png", "--method", "wolf", "61", "0.5"},
       usage,
       "lumivane: options come before the arguments: lumivane --method wolf page.png 61 0.5\n"},
      {{"my page.png", "61", "0.5", "-m", "wolf", "--dpi=600"},
       usage,
       "lumivane: options come before the arguments: lumivane -m wolf --dpi=600 'my page.png' 61 "
       "0.5\n"},
      // Not options of the tool, or an option without its value: the usage text alone.
      {{"page.png", "61", "0.5", "extra"}, usage, ""},
      {{"page.png", "61", "0.5", "-o"}, usage, ""},
      {{"page.png", "61", "0.5", "--threshold=3"}, usage, ""},
      {{"page.png", "-7", "0.2"},
       "",
       "lumivane: the window size must not be negative, but \"-7\" is -7\n"},
      {{"page.png", "-4294967297", "0.2"},
       "",
       "lumivane: the window size must not be negative, but \"-4294967297\" is -1\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    const Answer answer = AnswerTo(c.args);
    EXPECT_EQ(answer.out, c.out) << shown;
    EXPECT_EQ(answer.err, c.err) << shown;
    EXPECT_EQ(answer.status, 2) << shown;
  }
}

// Both forms read into one value: the fixed form's is the options form's with the same
// method, size and weight, and says which form it came from. auto in the fixed form is the
// options form's reading.
TEST(CommandForms, ReadIntoOneValue) {
  const struct {
    std::vector<std::string> args;
    CommandForm form;
    int size;
    double weight;
    bool sizeAuto;
    bool weightAuto;
  } cases[] = {
      {{"page.png", "61", "0.5"}, CommandForm::kFixed, 61, 0.5, false, false},
      {{"page.png", "15px", "5d-1"}, CommandForm::kFixed, 15, 0.5, false, false},
      {{"-m", "sauvola", "page.png", "61", "0.5"}, CommandForm::kOptions, 61, 0.5, false, false},
      {{"--", "page.png", "61", "0.5"}, CommandForm::kOptions, 61, 0.5, false, false},
      {{"page.png", "auto", "0.3"}, CommandForm::kOptions, 0, 0.3, true, false},
      {{"page.png", "9", "auto"}, CommandForm::kOptions, 9, 0, false, true},
  };
  for (const auto& c : cases) {
    CommandLine commandLine(c.args);
    const ToolOptions options = commandLine.Read();
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    EXPECT_EQ(options.action, CommandAction::kRun);
    EXPECT_EQ(options.form, c.form);
    EXPECT_EQ(options.method, BinarizationMethod::kSauvola);
    EXPECT_STREQ(options.input, "page.png");
    EXPECT_EQ(options.size, c.size);
    EXPECT_EQ(options.weight, c.weight);
    EXPECT_EQ(options.sizeAuto, c.sizeAuto);
    EXPECT_EQ(options.weightAuto, c.weightAuto);
    EXPECT_EQ(options.despeckle, Despeckle::kNone);
    EXPECT_EQ(options.output, nullptr);
    EXPECT_FALSE(options.gray);
  }
}

TEST_F(OptionsProcess, HelpAmongOptionsIsTheHelp) {
  const ProcessResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--method=METHOD"), std::string::npos);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-m", "wolf", "--gray", "--help"},
                                             {"--gray", "-h", "x", "y", "z"},
                                             {"--he", "page.png"}}) {
    const ProcessResult result = Run(args);
    EXPECT_EQ(result.out, help.out) << args[1];
    EXPECT_EQ(result.status, 0);
  }
  const ProcessResult version = Run({"--degraded", "--version"});
  EXPECT_EQ(version.out, "lumivane " LUMIVANE_VERSION "\n");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{});
}

// Three arguments whose first is one of the tool's options are the options form, and its
// usage error: a file named like an option is read as ./NAME, which the error says when there
// is one. A first argument that names no option of the tool stays the fixed form's input.
TEST_F(OptionsProcess, ThreeArgumentsWhoseFirstIsAnOptionAreTheOptionsForm) {
  const GrayPicture small = RandomPicture(45, 30, 7);
  SavePage(small, k300Dpi, "--method=wolf");
  const ProcessResult named = Run({"--method=wolf", "7px", "0.2x"});
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(named.err,
            "lumivane: INPUT, SIZE and WEIGHT must follow the options, but 2 arguments do\n"
            "lumivane: --method=wolf is read as an option: the file of that name is "
            "./--method=wolf\n" +
                kTryHelp);
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"--method=wolf"});
  // As ./NAME it is the fixed form's input, its numbers read leniently.
  const ProcessResult result = Run({"./--method=wolf", "7px", "0.2x"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ResultBits("filtered.tif"), OracleSauvola(small, 7, 0.2));
  std::remove(dir_.File("filtered.tif").c_str());

  // The traps of before, each "cannot open" the option or a white page, are usage errors
  // (UsageErrors); one through the tool, which reads no file and writes none.
  SavePage(small, k300Dpi, "photo.png");
  const ProcessResult refused = Run({"--gray", "photo.png", "61"});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      refused.err,
      "lumivane: INPUT, SIZE and WEIGHT must follow the options, but 2 arguments do\n" + kTryHelp);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"--method=wolf", "photo.png"}));

  // Not an option of the tool: a file, as ever.
  SavePage(small, k300Dpi, "-dark.png");
  SavePage(small, k300Dpi, "--notes.png");
  for (const char* input : {"-dark.png", "--notes.png"}) {
    const ProcessResult file = Run({input, "7", "0.2"});
    EXPECT_EQ(file.err, "") << input;
    EXPECT_EQ(file.status, 0) << input;
    EXPECT_EQ(ResultBits("filtered.tif"), OracleSauvola(small, 7, 0.2)) << input;
  }
}

// auto in the fixed form is what it is with options: the method's setting for the
// resolution (it was read as 0, a window of one pixel, and the page came out white).
TEST_F(OptionsProcess, AutoInTheFixedFormIsTheResolutionsSetting) {
  SavePage(page_, k600Dpi, "page.png");
  const struct {
    const char* size;
    const char* weight;
    BinarizationSettings settings;
  } cases[] = {
      {"auto", "auto", SettingsForResolution(kSauvola, 600)},
      {"auto", "0.3",
       [] {
         BinarizationSettings settings = SettingsForResolution(kSauvola, 600);
         settings.weight = 0.3;
         return settings;
       }()},
      {"9", "auto",
       [] {
         BinarizationSettings settings = SettingsForResolution(kSauvola, 600);
         settings.size = 9;
         return settings;
       }()},
  };
  for (const auto& c : cases) {
    const ProcessResult result = Run({"page.png", c.size, c.weight});
    EXPECT_EQ(result.out, "") << c.size << " " << c.weight;
    EXPECT_EQ(result.err, "") << c.size << " " << c.weight;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ResultBits("filtered.tif"), Expected(page_, c.settings)) << c.size << " " << c.weight;
  }
  // The same file as the options form's.
  const std::string fixed = ReadFile(dir_.File("filtered.tif"));
  ASSERT_EQ(Run({"-m", "sauvola", "-o", "options.tif", "page.png", "9", "auto"}).status, 0);
  EXPECT_EQ(ReadFile(dir_.File("options.tif")), fixed);
  // With auto the other argument is read as with options, wholly a number: a usage error
  // otherwise (UsageErrors, FixedFormWithAutoAndACommaWeight).
  // A page that records no resolution is taken at 300 dpi, and the note says so.
  SavePage(page_, kNoDpi, "unknown.png");
  const ProcessResult unknown = Run({"unknown.png", "auto", "auto"});
  EXPECT_EQ(unknown.err, kNote);
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(ResultBits("filtered.tif"), Expected(page_, SettingsForResolution(kSauvola, 300)));
  // And -dash.png, which names no option, is still the input.
  SavePage(page_, k600Dpi, "-dash.png");
  const ProcessResult dash = Run({"-dash.png", "auto", "auto"});
  EXPECT_EQ(dash.err, "");
  EXPECT_EQ(dash.status, 0);
  EXPECT_EQ(ResultBits("filtered.tif"), Expected(page_, SettingsForResolution(kSauvola, 600)));
}

// Options after the arguments: what would work is told, the options first, as the fixed
// form's usage error (FixedFormUsageErrors) beside its usage line; nothing is read or written.
TEST_F(OptionsProcess, OptionsAfterTheArgumentsAreToldToComeFirst) {
  SavePage(page_, k300Dpi, "page.png");
  const ProcessResult result = Run({"page.png", "61", "0.5", "-o", "out.tif"});
  EXPECT_EQ(result.out, "Usage : lumivane <input_file> <size (int)> <weight (double)>\n");
  EXPECT_EQ(result.err,
            "lumivane: options come before the arguments: lumivane -o out.tif page.png 61 0.5\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"page.png"});
}

// Swapped: in the options form a usage error, and the command that works.
TEST_F(OptionsProcess, SwappedArgumentsAreToldTheCommandThatWorks) {
  // The options form's is a usage error (UsageErrors, SwappedSizeAndWeight). The fixed form:
  // the run as ever (a white page, status 0), and the same command.
  SavePage(page_, k300Dpi, "page.png");
  const ProcessResult fixed = Run({"page.png", "0.5", "61"});
  EXPECT_EQ(fixed.out, "");
  EXPECT_EQ(fixed.err,
            "lumivane: warning: the size \"0.5\" is not a whole number: it is read as 0, a window "
            "of one pixel, which leaves the whole page white\n"
            "lumivane: warning: the size and the weight seem swapped: did you mean `lumivane "
            "page.png 61 0.5`?\n");
  EXPECT_EQ(fixed.status, 0);
  EXPECT_EQ(ResultBits("filtered.tif"), OracleSauvola(page_, 0, 61));
  // What is not a swap draws no such line.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"page.png", "0.5", "0.2"}, {"page.png", "61", "7"}}) {
    const ProcessResult other = Run(args);
    EXPECT_EQ(other.err.find("swapped"), std::string::npos) << args[1] << " " << args[2];
    EXPECT_EQ(other.status, 0);
  }
}

// A size of 0 or 1 leaves the page white in the options form too, and is told so.
TEST_F(OptionsProcess, OnePixelWindowIsWarnedOf) {
  SavePage(page_, k300Dpi, "page.png");
  for (const char* size : {"0", "1"}) {
    for (const char* method : {"sauvola", "wolf", "page-range"}) {
      const ProcessResult result = Run({"-m", method, "page.png", size, "0.5"});
      EXPECT_EQ(result.err, std::string("lumivane: warning: a size of ") + size +
                                " is a window of one pixel, which leaves the whole page white\n")
          << method;
      EXPECT_EQ(result.status, 0);
      const std::vector<std::uint8_t> bits = ResultBits("filtered.tif");
      EXPECT_EQ(std::count(bits.begin(), bits.end(), 0), 0) << method << " " << size;
    }
  }
  // The background's window of the normalised method is no such thing.
  const ProcessResult normalised = Run({"-m", "normalised", "page.png", "1", "auto"});
  EXPECT_EQ(normalised.err, "");
  EXPECT_EQ(normalised.status, 0);
}

// Sauvola's method through the options is the fixed form's result, byte for byte.
TEST_F(OptionsProcess, SauvolaOptionGivesTheFixedFormsFile) {
  SavePage(page_, k300Dpi, "page.png");
  ASSERT_EQ(Run({"page.png", "7", "0.2"}).status, 0);
  const std::string fixed = ReadFile(dir_.File("filtered.tif"));
  const ProcessResult result = Run({"-m", "sauvola", "-o", "options.tif", "page.png", "7", "0.2"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(dir_.File("options.tif")), fixed);
  EXPECT_EQ(ResultBits("options.tif"), OracleSauvola(page_, 7, 0.2));
}

TEST_F(OptionsProcess, OutputNameInAnotherDirectory) {
  SavePage(page_, k300Dpi, "page.png");
  WritePrevious();
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0755), 0);
  for (const std::string& name : {std::string("out/page.tif"), dir_.File("out/absolute.tif")}) {
    const ProcessResult result =
        Run({"--output=" + name, "--degraded", "page.png", "auto", "auto"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(ResultBits("out/page.tif"), Expected(page_, DegradedPageSettings(300)));
  EXPECT_EQ(ReadFile(dir_.File("out/page.tif")), ReadFile(dir_.File("out/absolute.tif")));
  // The fixed name is left alone, and nothing else is left anywhere.
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "out", "page.png"}));
  // A directory outside the current one: the tool confines its writes to the output's.
  ASSERT_EQ(mkdir(dir_.File("work").c_str(), 0755), 0);
  const ProcessResult outside = RunProcess(
      {LUMIVANE_BINARY, "-o", "../out/outside.tif", "../page.png", "7", "0.2"}, dir_.File("work"));
  EXPECT_EQ(outside.err, "");
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(ResultBits("out/outside.tif"), OracleSauvola(page_, 7, 0.2));
  ASSERT_EQ(rmdir(dir_.File("work").c_str()), 0);
  // The input may be the output.
  const ProcessResult over = Run({"-o", "page.png", "-m", "wolf", "page.png", "9", "0.4"});
  EXPECT_EQ(over.status, 0);
  EXPECT_EQ(ResultBits("page.png"), Expected(page_, Given(kWolf, 9, 0.4)));
}

TEST_F(OptionsProcess, OutputThatCannotBeSavedFails) {
  SavePage(page_, k300Dpi, "page.png");
  WritePrevious();
  ASSERT_EQ(mkdir(dir_.File("out").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string err;
  } cases[] = {
      {"missing/page.tif", "lumivane: cannot save missing/page.tif: No such file or directory\n"},
      // A directory, even the current one or the root, which cannot be renamed over.
      {"out",
       "lumivane: cannot save out: Is a directory (-o names the result's file, such as "
       "out/filtered.tif)\n"},
      {"out/",
       "lumivane: cannot save out/: Is a directory (-o names the result's file, such as "
       "out/filtered.tif)\n"},
      {".",
       "lumivane: cannot save .: Is a directory (-o names the result's file, such as "
       "./filtered.tif)\n"},
      {"/",
       "lumivane: cannot save /: Is a directory (-o names the result's file, such as "
       "/filtered.tif)\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = Run({"-o", c.name, "page.png", "7", "0.2"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"filtered.tif", "out", "page.png"}));
}

// What a name is, as lstat tells it: its type and device, its node, and for a device the
// device it stands for. A save that replaced it would change it.
std::string IdentityOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "nothing";
  return std::to_string(info.st_mode) + " " + std::to_string(info.st_dev) + ":" +
         std::to_string(info.st_ino) + " " + std::to_string(info.st_rdev);
}

// A device named by -o is written in place, never replaced: /dev/null discards the result,
// /dev/full fails with its error. The machine's own /dev/null is written by a user who could
// not replace it whatever the tool did (as root, the run is nobody's); the other devices are
// nodes of the test's own, made in its directory.
TEST_F(OptionsProcess, DeviceNamedAsTheOutputIsWrittenInPlace) {
  SavePage(page_, k300Dpi, "page.png");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ProcessLimits limits;
  // Run by another user, who cannot replace /dev/null: a copy of the tool where a clone
  // closed to others (one in root's home) keeps the build out of that user's reach.
  ReachableByOthers reachable;
  std::string tool = LUMIVANE_BINARY;
  if (geteuid() == 0) {
    limits.user = 65534;
    tool = reachable.Path(LUMIVANE_BINARY);
    limits.environment = reachable.Environment();
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    if (!OpenToOthers(dir_.path())) GTEST_SKIP() << dir_.path() << " is not open to other users";
  }
  const std::string machineNull = IdentityOf("/dev/null");
  const ProcessResult discarded =
      RunProcess({tool, "-o", "/dev/null", "page.png", "7", "0.2"}, dir_.path(), limits);
  EXPECT_EQ(discarded.out + discarded.err, "");
  EXPECT_EQ(discarded.status, 0);
  EXPECT_EQ(IdentityOf("/dev/null"), machineNull);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"page.png"});

  if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  if (mknod(dir_.File("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod(dir_.File("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
  }
  const int probe = open(dir_.File("null").c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "devices cannot be opened here: " << std::strerror(errno);
  close(probe);
  ASSERT_EQ(symlink("null", dir_.File("to-null").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.File("work").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../full", dir_.File("work/to-full").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> touched;  // what a replacing save would change
    const char* err;
    int status;
  };
  const Case cases[] = {
      {"null", {"null"}, "", 0},
      {"full", {"full"}, "lumivane: cannot save full: No space left on device\n", 1},
      // Through a link, which stays a link to the device.
      {"to-null", {"to-null", "null"}, "", 0},
      // Through a link out of the result's directory, to which the run confines its writes.
      {"work/to-full",
       {"work/to-full", "full"},
       "lumivane: cannot save work/to-full: No space left on device\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before;
    for (const std::string& name : c.touched) before.push_back(IdentityOf(dir_.File(name)));
    const ProcessResult result = Run({"-o", c.name, "page.png", "7", "0.2"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    std::vector<std::string> after;
    for (const std::string& name : c.touched) after.push_back(IdentityOf(dir_.File(name)));
    EXPECT_EQ(after, before);
    EXPECT_EQ(dir_.List(),
              (std::vector<std::string>{"full", "null", "page.png", "to-null", "work"}));
  }
}

// A name for one of the run's own streams (/dev/fd/1, /proc/self/fd/1, or a link to one, as
// /dev/stdout is) is that stream: -o /dev/stdout is -o -, and -o /dev/fd/N writes to
// descriptor N. The name is never replaced: for /dev/stdout, a replacing save would put a
// regular file in /dev. (The machine's own /dev/stdout is not tried here, for that reason.)
TEST_F(OptionsProcess, NameOfTheRunsOwnStreamIsThatStream) {
  SavePage(page_, k300Dpi, "page.png");
  ASSERT_EQ(Run({"-o", "named.tif", "page.png", "7", "0.2"}).status, 0);
  const std::string named = ReadFile(dir_.File("named.tif"));
  ASSERT_EQ(std::remove(dir_.File("named.tif").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/fd/1", dir_.File("to-stdout").c_str()), 0);
  const std::string link = IdentityOf(dir_.File("to-stdout"));
  // Standard output a regular file, which the name leads to: the case a replacing save
  // took for a file of its own to replace.
  for (const char* name : {"/dev/fd/1", "/proc/self/fd/1", "to-stdout"}) {
    SCOPED_TRACE(name);
    const ProcessResult result = RunProcess(
        {"/bin/sh", "-c", "exec \"$0\" -o \"$1\" page.png 7 0.2 >out.tif", LUMIVANE_BINARY, name},
        dir_.path());
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(result.status, 0);
    const std::string out = ReadFile(dir_.File("out.tif"));
    EXPECT_TRUE(out == named) << out.size() << " bytes on standard output";
    EXPECT_EQ(IdentityOf(dir_.File("to-stdout")), link);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"out.tif", "page.png", "to-stdout"}));
    std::remove(dir_.File("out.tif").c_str());
  }
  // Another descriptor, as the shell opened it: here one that is not open.
  const ProcessResult closed = Run({"-o", "/dev/fd/9", "page.png", "7", "0.2"});
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.err, "lumivane: cannot save /dev/fd/9: Bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);
}

// A FIFO named by -o, or as filtered.tif, stays a FIFO, and its reader gets the whole result,
// a TIFF that holds the page.
TEST_F(OptionsProcess, FifoNamedAsTheOutputGivesItsReaderTheResult) {
  SavePage(page_, k300Dpi, "page.png");
  ASSERT_EQ(Run({"-o", "named.tif", "page.png", "7", "0.2"}).status, 0);
  const std::string named = ReadFile(dir_.File("named.tif"));
  for (const auto& args : {std::vector<std::string>{"-o", "pipe.tif", "page.png", "7", "0.2"},
                           std::vector<std::string>{"page.png", "7", "0.2"}}) {
    const std::string fifo = dir_.File(args.size() == 5 ? "pipe.tif" : "filtered.tif");
    SCOPED_TRACE(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opened before the run, without waiting for a writer: the run's opening then waits for
    // nothing. The reader reads until the writer has closed its end, or the run has ended
    // without ever writing.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> ended{false};
    std::string received;
    std::thread reading([&] {
      for (;;) {
        pollfd ready{reader, POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled == 0 && ended.load()) return;
        if (polled <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(reader, buffer, sizeof buffer);
        if (got == 0) return;
        if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
      }
    });
    const ProcessResult result = Run(args);
    ended = true;
    reading.join();
    close(reader);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(result.status, 0);
    struct stat info {};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(received == named) << received.size() << " bytes, not " << named.size();
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(received.data()),
                                            static_cast<DWORD>(received.size()));
    const Picture picture(FreeImage_LoadFromMemory(FIF_TIFF, memory, 0));
    FreeImage_CloseMemory(memory);
    ASSERT_TRUE(picture);
    EXPECT_EQ(ReadBits(picture.get()), OracleSauvola(page_, 7, 0.2));
    ASSERT_EQ(unlink(fifo.c_str()), 0);
  }
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"named.tif", "page.png"}));
}

// Writes pages as one TIFF, each at its own resolution.
void WritePages(const std::string& path,
                const std::vector<std::pair<GrayPicture, unsigned>>& pages) {
  const MultiPicture multi(
      FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, FALSE, 0));
  ASSERT_TRUE(multi);
  for (const auto& page : pages) {
    const Picture bitmap = MakeGrayBitmap(page.first, page.second);
    FreeImage_AppendPage(multi.get(), bitmap.get());
  }
}

std::vector<std::vector<std::uint8_t>> PagesOf(const std::string& path,
                                               std::vector<unsigned>* dotsPerMetre) {
  std::vector<std::vector<std::uint8_t>> decoded;
  const MultiPicture pages(FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, TRUE, 0));
  if (!pages) return decoded;
  for (int index = 0; index < FreeImage_GetPageCount(pages.get()); ++index) {
    FIBITMAP* page = FreeImage_LockPage(pages.get(), index);
    if (page == nullptr) break;
    decoded.push_back(ReadBits(page));
    dotsPerMetre->push_back(FreeImage_GetDotsPerMeterX(page));
    FreeImage_UnlockPage(pages.get(), page, FALSE);
  }
  return decoded;
}

// Every page of a document follows its own resolution; the one that records none is told
// once, and standard output carries the same file as a name does.
TEST_F(OptionsProcess, PagesOfADocumentFollowTheirOwnResolution) {
  const GrayPicture second = DocumentPage(160, 120, 11);
  const GrayPicture third = DocumentPage(120, 160, 12);
  WritePages(dir_.File("pages.tif"), {{page_, k300Dpi}, {second, k600Dpi}, {third, kNoDpi}});
  const ProcessResult result =
      Run({"--degraded", "-o", "pages-out.tif", "pages.tif", "auto", "auto"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kNote);
  EXPECT_EQ(result.status, 0);
  std::vector<unsigned> dotsPerMetre;
  const std::vector<std::vector<std::uint8_t>> pages =
      PagesOf(dir_.File("pages-out.tif"), &dotsPerMetre);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], Expected(page_, DegradedPageSettings(300)));
  EXPECT_EQ(pages[1], Expected(second, DegradedPageSettings(600)));
  EXPECT_EQ(pages[2], Expected(third, DegradedPageSettings(300)));
  // The third page records none, and its result neither.
  EXPECT_EQ(dotsPerMetre, (std::vector<unsigned>{k300Dpi, k600Dpi, 0u}));

  const ProcessResult piped =
      Run({"--degraded", "--dpi=600", "-o", "-", "pages.tif", "auto", "auto"});
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
  std::ofstream(dir_.File("piped.tif"), std::ios::binary) << piped.out;
  dotsPerMetre.clear();
  const std::vector<std::vector<std::uint8_t>> pipedPages =
      PagesOf(dir_.File("piped.tif"), &dotsPerMetre);
  ASSERT_EQ(pipedPages.size(), 3u);
  EXPECT_EQ(pipedPages[0], pages[0]);
  EXPECT_EQ(pipedPages[1], pages[1]);
  EXPECT_EQ(pipedPages[2], Expected(third, DegradedPageSettings(600)));
}

// Writes the pages as one 8-bit gray TIFF through libtiff, each with the resolution given in
// dots per inch, or with no resolution field at all for 0, as fax software writes them.
void WriteTiffPages(const std::string& path,
                    const std::vector<std::pair<GrayPicture, int>>& pages) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  for (const auto& [gray, dotsPerInch] : pages) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(gray.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(gray.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(gray.height));
    if (dotsPerInch > 0) {
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<double>(dotsPerInch));
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<double>(dotsPerInch));
    }
    // A TIFF's first row is the top one, FreeImage's scan line 0 the bottom one.
    for (int y = 0; y < gray.height; ++y) {
      const long line = gray.height - 1 - y;
      std::vector<std::uint8_t> row(gray.pixels.begin() + line * gray.width,
                                    gray.pixels.begin() + (line + 1) * gray.width);
      ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  TIFFClose(tiff);
}

// A TIFF page without resolution fields, which FreeImage reads as 300 dpi, records none:
// --dpi sets its auto settings, or else the note says that 300 dpi is assumed. The result
// keeps the resolution FreeImage gives it, as --dpi sets none; a page that records one keeps
// its own settings beside it.
TEST_F(OptionsProcess, TiffWithoutResolutionFieldsRecordsNone) {
  const GrayPicture second = DocumentPage(120, 160, 12);
  WriteTiffPages(dir_.File("fax.tif"), {{page_, 0}});
  WriteTiffPages(dir_.File("pages.tif"), {{page_, 200}, {second, 0}});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::vector<std::uint8_t>> pages;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--dpi=600", "-m", "wolf", "fax.tif", "auto", "auto"},
       {Expected(page_, SettingsForResolution(kWolf, 600))},
       ""},
      {{"-m", "wolf", "fax.tif", "auto", "auto"},
       {Expected(page_, SettingsForResolution(kWolf, 300))},
       kNote},
      {{"--method=normalised", "--dpi=600", "fax.tif", "auto", "auto"},
       {Expected(page_, SettingsForResolution(kNormalised, 600))},
       ""},
      {{"--dpi=600", "-m", "wolf", "pages.tif", "auto", "auto"},
       {Expected(page_, SettingsForResolution(kWolf, 200)),
        Expected(second, SettingsForResolution(kWolf, 600))},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 3] + " " + c.args[0]);
    const ProcessResult result = Run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    ASSERT_EQ(result.status, 0);
    std::vector<unsigned> dotsPerMetre;
    EXPECT_EQ(PagesOf(dir_.File("filtered.tif"), &dotsPerMetre), c.pages);
    EXPECT_EQ(dotsPerMetre.back(), k300Dpi);
  }
}

TEST_F(OptionsProcess, StandardOutputCarriesTheFileAndNothingElse) {
  SavePage(page_, k300Dpi, "page.png");
  ASSERT_EQ(Run({"-m", "wolf", "-o", "named.tif", "page.png", "9", "0.4"}).status, 0);
  const ProcessResult piped = Run({"-m", "wolf", "-o", "-", "page.png", "9", "0.4"});
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, ReadFile(dir_.File("named.tif")));
  EXPECT_FALSE(piped.out.empty());
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"named.tif", "page.png"}));

  // What the run would print on standard output goes to standard error instead, and a
  // failed run writes nothing there.
  const Picture colour(FreeImage_Allocate(20, 10, 24));
  Save(colour.get(), FIF_PNG, "colour.png");
  const ProcessResult failed = Run({"-o", "-", "colour.png", "7", "0.2"});
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "lumivane: colour.png: --gray reads a picture of 24 bits per pixel as gray levels\n"
            "Unsupported color mode.\n");
  EXPECT_EQ(failed.status, 1);
  const ProcessResult missing = Run({"-o", "-", "missing.png", "7", "0.2"});
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("File \"missing.png\" not found.\n"), std::string::npos);
  EXPECT_EQ(missing.status, 1);
}

TEST_F(OptionsProcess, StandardOutputThatIsATerminalIsRefused) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    if (terminal >= 0) close(terminal);
    GTEST_SKIP() << "no pseudo-terminal to write to";
  }
  const std::string name = ptsname(terminal);
  SavePage(page_, k300Dpi, "page.png");
  const ProcessResult result = RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" -o - page.png 7 0.2 >\"$1\"", LUMIVANE_BINARY, name},
      dir_.path());
  close(terminal);
  EXPECT_EQ(result.err,
            "lumivane: -o - writes a TIFF to standard output, which is a terminal: redirect it\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"page.png"});
}

// -o - through a shell's redirections: standard output that cannot take the result fails
// the run with the cause; with standard error closed the result still reaches standard
// output, and the exit status alone tells a failure, whose messages have nowhere to go.
TEST_F(OptionsProcess, StandardOutputThatFailsOrStandardErrorClosed) {
  SavePage(page_, k300Dpi, "page.png");
  const Picture colour(FreeImage_Allocate(20, 10, 24));
  Save(colour.get(), FIF_PNG, "colour.png");
  ASSERT_EQ(Run({"-o", "named.tif", "page.png", "7", "0.2"}).status, 0);
  const auto run = [&](const char* input, const std::string& redirections) {
    return RunProcess(
        {"/bin/sh", "-c", "exec \"$0\" -o - \"$1\" 7 0.2 " + redirections, LUMIVANE_BINARY, input},
        dir_.path());
  };
  const ProcessResult full = run("page.png", ">/dev/full");
  EXPECT_EQ(full.err, "lumivane: cannot save standard output: No space left on device\n");
  EXPECT_EQ(full.status, 1);
  const ProcessResult closed = run("page.png", ">&-");
  EXPECT_EQ(closed.err,
            "lumivane: cannot hold standard output for the result: Bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);
  const ProcessResult quiet = run("page.png", "2>&-");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.out == ReadFile(dir_.File("named.tif"))) << quiet.out.size() << " bytes";
  EXPECT_FALSE(quiet.out.empty());
  const ProcessResult failed = run("colour.png", "2>&-");
  EXPECT_EQ(failed.out + failed.err, "");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"colour.png", "named.tif", "page.png"}));
}

// Pictures that are not 8-bit gray levels: read as gray levels with --gray, refused as
// before without it; an 8-bit palette is read by its index values unless --gray is given.
struct GrayCase {
  const char* name;
  const char* file;
  std::vector<std::string> options;  // before the three arguments; none for the fixed form
  bool converted;                    // the result is that of the gray levels; else refused
  std::string err;
};

void PrintTo(const GrayCase& c, std::ostream* os) { *os << c.name; }

class GrayLevels : public OptionsProcess, public testing::WithParamInterface<GrayCase> {
 protected:
  // The page's gray levels, narrowed so that a stretch to the full range would show.
  GrayPicture Levels() const {
    GrayPicture levels = page_;
    for (std::uint8_t& value : levels.pixels) value = static_cast<std::uint8_t>(20 + value * 3 / 4);
    return levels;
  }

  void SaveFixtures(const GrayPicture& levels) {
    const int width = levels.width;
    const int height = levels.height;
    const Picture rgb(FreeImage_Allocate(width, height, 24));
    const Picture rgba(FreeImage_Allocate(width, height, 32));
    const Picture gray16(FreeImage_AllocateT(FIT_UINT16, width, height, 16));
    const Picture rgb16(FreeImage_AllocateT(FIT_RGB16, width, height, 48));
    const Picture floating(FreeImage_AllocateT(FIT_FLOAT, width, height, 32));
    // An inverted gray palette: index 255 - v shows the gray level v.
    const Picture inverted(FreeImage_Allocate(width, height, 8));
    RGBQUAD* palette = FreeImage_GetPalette(inverted.get());
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
    }
    for (int y = 0; y < height; ++y) {
      // Scan line y holds row y, as MakeGrayBitmap and ReadBits have it.
      const int row = y;
      BYTE* rgbRow = FreeImage_GetScanLine(rgb.get(), row);
      BYTE* rgbaRow = FreeImage_GetScanLine(rgba.get(), row);
      auto* gray16Row = reinterpret_cast<std::uint16_t*>(FreeImage_GetScanLine(gray16.get(), row));
      auto* rgb16Row = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(rgb16.get(), row));
      auto* floatRow = reinterpret_cast<float*>(FreeImage_GetScanLine(floating.get(), row));
      BYTE* invertedRow = FreeImage_GetScanLine(inverted.get(), row);
      for (int x = 0; x < width; ++x) {
        const std::uint8_t v = levels.At(x, y);
        rgbRow[3 * x] = rgbRow[3 * x + 1] = rgbRow[3 * x + 2] = v;
        rgbaRow[4 * x] = rgbaRow[4 * x + 1] = rgbaRow[4 * x + 2] = v;
        rgbaRow[4 * x + 3] = 255;
        // The low byte is below what 8 bits hold.
        const auto sample = static_cast<std::uint16_t>(v * 256 + (x * 37 + y * 11) % 256);
        gray16Row[x] = sample;
        rgb16Row[x].red = rgb16Row[x].green = rgb16Row[x].blue = sample;
        floatRow[x] = static_cast<float>(v) / 255.0f;
        invertedRow[x] = static_cast<BYTE>(255 - v);
      }
    }
    for (FIBITMAP* picture :
         {rgb.get(), rgba.get(), gray16.get(), rgb16.get(), floating.get(), inverted.get()}) {
      FreeImage_SetDotsPerMeterX(picture, k300Dpi);
      FreeImage_SetDotsPerMeterY(picture, k300Dpi);
    }
    Save(rgb.get(), FIF_PNG, "rgb.png");
    Save(rgba.get(), FIF_PNG, "rgba.png");
    Save(gray16.get(), FIF_PNG, "gray16.png");
    Save(rgb16.get(), FIF_PNG, "rgb16.png");
    Save(floating.get(), FIF_TIFF, "float.tif");
    Save(inverted.get(), FIF_BMP, "inverted.bmp");
    const Picture gray = MakeGrayBitmap(levels);
    const Picture bilevel(FreeImage_Threshold(gray.get(), 128));
    Save(bilevel.get(), FIF_PNG, "bilevel.png");
  }
};

TEST_P(GrayLevels, ConvertedOnlyWhenAsked) {
  const GrayCase& c = GetParam();
  const GrayPicture levels = Levels();
  SaveFixtures(levels);
  WritePrevious();
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {c.file, "7", "0.2"});
  const ProcessResult result = Run(args);
  EXPECT_EQ(result.err, c.err);
  if (c.converted) {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    unsigned dotsPerMetre = 0;
    EXPECT_EQ(ResultBits("filtered.tif", &dotsPerMetre), OracleSauvola(levels, 7, 0.2));
    EXPECT_EQ(dotsPerMetre, k300Dpi);
  } else {
    EXPECT_EQ(result.out, "Unsupported color mode.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  }
}

std::string Hint(const char* file, int bits) {
  return std::string("lumivane: ") + file + ": --gray reads a picture of " + std::to_string(bits) +
         " bits per pixel as gray levels\n";
}

// The fixed form's: the command that reads the picture as gray levels.
std::string FixedHint(const char* file, int bits) {
  return std::string("lumivane: ") + file + ": --gray reads a picture of " + std::to_string(bits) +
         " bits per pixel as gray levels: lumivane --gray " + file + " 7 0.2\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrayLevels,
    testing::Values(
        GrayCase{"ColourFixedForm", "rgb.png", {}, false, FixedHint("rgb.png", 24)},
        GrayCase{"ColourWithoutGray", "rgb.png", {"-m", "sauvola"}, false, Hint("rgb.png", 24)},
        GrayCase{"Colour", "rgb.png", {"--gray"}, true, ""},
        GrayCase{"ColourWithAlpha", "rgba.png", {"--grey"}, true, ""},
        GrayCase{"Gray16FixedForm", "gray16.png", {}, false, FixedHint("gray16.png", 16)},
        GrayCase{"Colour16FixedForm", "rgb16.png", {}, false, FixedHint("rgb16.png", 48)},
        GrayCase{"FloatingPointFixedForm", "float.tif", {}, false, ""},
        GrayCase{"BilevelFixedForm",
                 "bilevel.png",
                 {},
                 false,
                 "lumivane: bilevel.png: --gray reads a picture of 1 bit per pixel as gray levels: "
                 "lumivane --gray bilevel.png 7 0.2\n"},
        GrayCase{"BilevelWithoutGray",
                 "bilevel.png",
                 {"-m", "sauvola"},
                 false,
                 "lumivane: bilevel.png: --gray reads a picture of 1 bit per pixel as gray "
                 "levels\n"},
        GrayCase{
            "Gray16WithoutGray", "gray16.png", {"-m", "sauvola"}, false, Hint("gray16.png", 16)},
        GrayCase{"Gray16", "gray16.png", {"--gray"}, true, ""},
        GrayCase{"Colour16", "rgb16.png", {"--gray"}, true, ""},
        GrayCase{"FloatingPointEvenWithGray", "float.tif", {"--gray"}, false, ""},
        GrayCase{"PaletteThroughItsColours", "inverted.bmp", {"--gray"}, true, ""}),
    [](const testing::TestParamInfo<GrayCase>& info) { return std::string(info.param.name); });

// Without --gray an 8-bit palette's index values are the gray levels, in both forms, with a
// warning that names --gray.
TEST_F(OptionsProcess, PaletteIndicesWithoutGray) {
  GrayPicture indices = page_;
  const Picture inverted(FreeImage_Allocate(indices.width, indices.height, 8));
  RGBQUAD* palette = FreeImage_GetPalette(inverted.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  }
  for (int y = 0; y < indices.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(inverted.get(), y);
    for (int x = 0; x < indices.width; ++x) row[x] = indices.At(x, y);
  }
  Save(inverted.get(), FIF_BMP, "inverted.bmp");
  const std::string warning =
      "lumivane: warning: inverted.bmp: the 8-bit palette runs from white to black, so its index "
      "values, thresholded as gray levels, invert the page: --gray reads the palette's gray "
      "levels";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"inverted.bmp", "7", "0.2"}, {"-m", "sauvola", "inverted.bmp", "7", "0.2"}}) {
    const ProcessResult result = Run(args);
    EXPECT_EQ(result.err,
              warning + (args.size() == 3 ? ": lumivane --gray inverted.bmp 7 0.2\n" : "\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ResultBits("filtered.tif"), OracleSauvola(indices, 7, 0.2)) << args[0];
  }
}

}  // namespace
