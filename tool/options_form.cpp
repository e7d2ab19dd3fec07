/*
 * Reads a command line that has options into a ToolOptions, and works out the hints that go with a
 * usage error. Parser walks argv once, looking up each option and applying its value; input, size
 * and weight are read last, because their rules depend on the method chosen. The first failure
 * stops the walk and keeps its message, and help or version stops it too. NamesAnOption and
 * OptionsFirstCommand share the parser's name lookup, so the choice of form and the reordered
 * command rest on the same table of long names.
 */
#include "tool/options_form.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/diagnostics.h"
#include "tool/fixed_form.h"

namespace {

// Far beyond any page's pixel count, and clear of overflow when scaled.
constexpr std::int64_t kMostDespecklePixels = std::int64_t{1} << 40;

enum class OptionId { kMethod, kDegraded, kDespeckle, kDpi, kOutput, kGray, kHelp, kVersion };

struct LongOption {
  const char* name;
  bool takesValue;
  OptionId id;
};

// Spellings that share an id do not make a prefix ambiguous: --gr meets gray and grey and is
// accepted, while --de meets degraded and despeckle and is refused.
constexpr LongOption kLongOptions[] = {
    {"method", true, OptionId::kMethod},       {"degraded", false, OptionId::kDegraded},
    {"despeckle", true, OptionId::kDespeckle}, {"dpi", true, OptionId::kDpi},
    {"output", true, OptionId::kOutput},       {"gray", false, OptionId::kGray},
    {"grey", false, OptionId::kGray},          {"help", false, OptionId::kHelp},
    {"version", false, OptionId::kVersion},
};

struct MethodName {
  const char* name;
  BinarizationMethod method;
  bool alias;  // another spelling, which the error's list of names leaves out
};

// Apply compares these names whole, unlike the option names: --method=wol is refused, though
// --meth=wolf is accepted.
constexpr MethodName kMethodNames[] = {
    {"sauvola", BinarizationMethod::kSauvola, false},
    {"page-range", BinarizationMethod::kSauvolaPageRange, false},
    {"wolf", BinarizationMethod::kWolf, false},
    {"normalised", BinarizationMethod::kNormalisedOtsu, false},
    {"normalized", BinarizationMethod::kNormalisedOtsu, true},
};

// The methods' names but the aliases, as a list: "sauvola, page-range, wolf or normalised".
std::string MethodNamesListed() {
  std::vector<const char*> names;
  for (const MethodName& method : kMethodNames) {
    if (!method.alias) names.push_back(method.name);
  }
  std::string listed;
  for (std::size_t index = 0; index < names.size(); ++index) {
    // With four names, the second and third follow a comma and the fourth follows "or"; the first
    // gets no separator.
    if (index > 0) listed += index + 1 == names.size() ? " or " : ", ";
    listed += names[index];
  }
  return listed;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A text of decimal digits alone, at most most: its value in *value.
bool ReadWholeNumber(const char* text, std::int64_t most, std::int64_t* value) {
  if (*text == '\0') return false;
  std::int64_t number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!IsDigit(*c)) return false;
    number = number * 10 + (*c - '0');
    // Tested after each digit, so number is at most most before it is multiplied and cannot
    // overflow for the bounds used here, the largest being 2^40. Leading zeros pass: 007 gives 7.
    // On failure *value is left as it was.
    if (number > most) return false;
  }
  *value = number;
  return true;
}

// A decimal number written whole: an optional sign, digits with at most one point and at
// least one digit, an optional exponent of e or E, an optional sign and digits; finite.
bool ReadDecimalNumber(const char* text, double* value) {
  // This pass only checks the form; the conversion comes after it. "5." and ".5" pass, "." has no
  // digit and fails.
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  bool anyDigit = false;
  for (; IsDigit(*p); ++p) anyDigit = true;
  if (*p == '.') {
    for (++p; IsDigit(*p); ++p) anyDigit = true;
  }
  if (!anyDigit) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    // Stricter than ParseWeightArgument, which reads 5e as 5 and drops the letter; here 5e is
    // refused, and so is the d exponent, which the end test below catches.
    if (!IsDigit(*p)) return false;
    while (IsDigit(*p)) ++p;
  }
  if (*p != '\0') return false;
  // The text is in the lenient reading's grammar and all of it is read: one conversion for
  // both forms.
  *value = ParseWeightArgument(text);
  // 1e999 has the right form but converts to infinity, so it is refused here; *value has been
  // written by then, and a caller must not use it after false.
  return std::isfinite(*value);
}

// The long option that a name names, whole or as a prefix of one option alone: null when it
// names none (*ambiguous false) or several (*ambiguous true).
const LongOption* FindLongOption(const std::string& name, bool* ambiguous) {
  const LongOption* found = nullptr;
  *ambiguous = false;
  // "--=x" yields an empty name, which would otherwise be a prefix of every option.
  if (name.empty()) return nullptr;
  for (const LongOption& option : kLongOptions) {
    if (option.name == name) {  // an exact name wins over its prefixes
      *ambiguous = false;
      return &option;
    }
    if (std::strncmp(option.name, name.c_str(), name.size()) != 0) continue;
    // The loop goes on after an ambiguity, since an exact name further down the table still wins
    // and clears it.
    if (found != nullptr && found->id != option.id) *ambiguous = true;
    if (found == nullptr) found = &option;
  }
  return *ambiguous ? nullptr : found;
}

// Holds the state of one reading: options_ gathers the result, and its action doubles as the
// signal to stop. An object is meant for a single call of Parse, which starts from the defaults in
// options_ and does not reset them.
class Parser {
 public:
  Parser(int argc, char* const* argv) : argc_(argc), argv_(argv) {}

  ToolOptions Parse() {
    int index = 1;
    // Any change of action ends the walk, so the first decisive word wins: --help --bogus asks for
    // help, --bogus --help is a usage error.
    for (; index < argc_ && options_.action == CommandAction::kRun; ++index) {
      const char* argument = argv_[index];
      if (std::strcmp(argument, "--") == 0) {
        ++index;
        break;
      }
      // The first word that is no option, a lone - included, ends the options. Later words are
      // arguments whatever they look like, so a weight of -0.2 is read as a weight, and --gray
      // scan.png 61 0.5 -o out.tif leaves five words and fails the count below.
      if (argument[0] != '-' || argument[1] == '\0') break;
      if (argument[1] == '-') {
        ReadLongOption(argument + 2, &index);
      } else {
        ReadShortOption(argument, &index);
      }
    }
    if (options_.action == CommandAction::kRun && argc_ - index != 3) {
      Fail("INPUT, SIZE and WEIGHT must follow the options, but " + std::to_string(argc_ - index) +
           (argc_ - index == 1 ? " argument does" : " arguments do"));
    }
    // Asked again because the count may just have failed: only when it passed are there three
    // words to index.
    if (options_.action == CommandAction::kRun) {
      ReadPositionals(argv_[index], argv_[index + 1], argv_[index + 2]);
    }
    // Comes last because AddHints looks at the error text, which ReadPositionals may have set.
    if (options_.action == CommandAction::kUsageError) AddHints();
    return options_;
  }

 private:
  void Fail(const std::string& reason) {
    // The first reason is kept; a later one would not replace it.
    if (options_.action != CommandAction::kUsageError) {
      options_.action = CommandAction::kUsageError;
      options_.error = reason;
    }
  }

  // What would work, after a usage error: the options first, a file named like an option as
  // ./NAME (once the run finds the file), the size before the weight.
  void AddHints() {
    const std::string optionsFirst = OptionsFirstHint(argc_, argv_);
    if (!optionsFirst.empty()) options_.hints.push_back(optionsFirst);
    // Only with three words after the program name could the fixed form have been meant: in
    // "lumivane --gray 61 0.5" the first may be a file. AnswerCommandLine looks for that file, not
    // the parser.
    if (argc_ == 4 && NamesAnOption(argv_[1])) options_.readAsOption = argv_[1];
    // Depends on the wording of the message: only the SIZE error in ReadPositionals starts with
    // "SIZE ", and by then the last two words are known to be size and weight. For "--gray
    // scan.png 0.5 61", 0.5 is refused as a size and the swapped command is offered. Rewording
    // that error would lose the hint.
    if (options_.error.rfind("SIZE ", 0) == 0 && LookSwapped(argv_[argc_ - 2], argv_[argc_ - 1])) {
      options_.hints.push_back(SwappedHint(argc_, argv_));
    }
  }

  // The value of an option: after '=' or in the next argument.
  const char* ValueOf(const char* inline_, const std::string& shown, int* index) {
    // An empty value after '=' is not null, so --output= does not take the next word; Apply judges
    // the empty text.
    if (inline_ != nullptr) return inline_;
    if (*index + 1 >= argc_) {
      Fail("option " + shown + " needs a value");
      return nullptr;
    }
    // The next word is taken even if it starts with a dash, which is what lets "-o -" work. Moving
    // the caller's index keeps Parse from reading the value again as an option.
    return argv_[++*index];
  }

  void ReadLongOption(const char* text, int* index) {
    const char* equals = std::strchr(text, '=');
    const std::size_t nameLength =
        equals != nullptr ? static_cast<std::size_t>(equals - text) : std::strlen(text);
    const std::string name(text, nameLength);
    bool ambiguous = false;
    const LongOption* found = FindLongOption(name, &ambiguous);
    if (ambiguous) {
      Fail("option --" + name + " is ambiguous");
      return;
    }
    if (found == nullptr) {
      Fail("unknown option --" + name);
      return;
    }
    // Messages show the full name even when a prefix was typed: --desp=x is reported as
    // --despeckle.
    const std::string shown = std::string("--") + found->name;
    if (!found->takesValue) {
      // Tests for the '=' itself, so --gray= is refused as well as --gray=1.
      if (equals != nullptr) {
        Fail("option " + shown + " takes no value");
        return;
      }
      Apply(found->id, nullptr, shown);
      return;
    }
    const char* value = ValueOf(equals != nullptr ? equals + 1 : nullptr, shown, index);
    if (value != nullptr) Apply(found->id, value, shown);
  }

  void ReadShortOption(const char* argument, int* index) {
    const char letter = argument[1];
    // The value may be attached or follow: -mwolf and -m wolf are the same. No '=' is stripped, so
    // -m=wolf asks for a method named "=wolf" and fails. Letters do not combine: -hV is unknown.
    const char* rest = argument[2] != '\0' ? argument + 2 : nullptr;
    const std::string shown = std::string("-") + letter;
    if (letter == 'h' && rest == nullptr) {
      Apply(OptionId::kHelp, nullptr, shown);
    } else if (letter == 'V' && rest == nullptr) {
      Apply(OptionId::kVersion, nullptr, shown);
    } else if (letter == 'm' || letter == 'o') {
      const char* value = ValueOf(rest, shown, index);
      if (value != nullptr) {
        Apply(letter == 'm' ? OptionId::kMethod : OptionId::kOutput, value, shown);
      }
    } else {
      Fail(std::string("unknown option ") + argument);
    }
  }

  // Applies one option at once, so a repeated option overrides the earlier one: -m wolf -m sauvola
  // gives sauvola. A null value comes only with the options that take none, whose cases do not
  // touch it. Conflicts between options wait for ReadPositionals, which makes their order
  // irrelevant.
  void Apply(OptionId id, const char* value, const std::string& shown) {
    std::int64_t number = 0;
    switch (id) {
      case OptionId::kHelp:
        options_.action = CommandAction::kHelp;
        return;
      case OptionId::kVersion:
        options_.action = CommandAction::kVersion;
        return;
      case OptionId::kDegraded:
        options_.degraded = true;
        return;
      case OptionId::kGray:
        options_.gray = true;
        return;
      case OptionId::kMethod:
        for (const MethodName& method : kMethodNames) {
          if (std::strcmp(method.name, value) == 0) {
            options_.method = method.method;
            methodGiven_ = true;
            return;
          }
        }
        Fail(shown + " must be " + MethodNamesListed() + ", not \"" + value + "\"");
        return;
      case OptionId::kDespeckle:
        if (IsAuto(value)) {
          options_.despeckle = Despeckle::kAuto;
        } else if (ReadWholeNumber(value, kMostDespecklePixels, &number)) {
          // Zero is turned into kNone here, so kPixels comes with a count of at least 1.
          options_.despeckle = number == 0 ? Despeckle::kNone : Despeckle::kPixels;
          options_.despecklePixels = number;
        } else {
          Fail(shown + " must be a whole number of pixels or auto, not \"" + value + "\"");
          return;
        }
        // Set for 0 too, so that --degraded --despeckle=0 keeps the removal off instead of falling
        // back to auto.
        despeckleGiven_ = true;
        return;
      case OptionId::kDpi:
        if (!ReadWholeNumber(value, kMostDotsPerInch, &number) || number < kLeastDotsPerInch) {
          Fail(shown + " must be a whole number of dots per inch from " +
               std::to_string(kLeastDotsPerInch) + " to " + std::to_string(kMostDotsPerInch) +
               ", not \"" + value + "\"");
          return;
        }
        options_.dotsPerInch = static_cast<double>(number);
        return;
      case OptionId::kOutput:
        if (*value == '\0') {
          Fail(shown + " needs a file name, or - for standard output");
          return;
        }
        options_.toStandardOutput = std::strcmp(value, "-") == 0;
        // The name is cleared for standard output, so that in "-o a.tif -o -" the earlier name
        // does not linger.
        options_.output = options_.toStandardOutput ? nullptr : value;
        return;
    }
  }

  // Runs once all options are known: --degraded must settle the method first, since the method
  // decides whether a size of 0 is accepted and whether the weight counts. Errors return at once,
  // while warnings gather and let the run go on.
  void ReadPositionals(const char* input, const char* size, const char* weight) {
    options_.input = input;
    options_.sizeText = size;
    options_.weightText = weight;
    if (options_.degraded) {
      // methodGiven_ separates a method that was asked for from the default one: --degraded alone
      // is fine, as is --degraded with -m normalised, but -m sauvola with it is refused.
      if (methodGiven_ && options_.method != BinarizationMethod::kNormalisedOtsu) {
        Fail("--degraded is the normalised method: it takes no other --method");
        return;
      }
      options_.method = BinarizationMethod::kNormalisedOtsu;
      if (!despeckleGiven_) options_.despeckle = Despeckle::kAuto;
    }
    const bool normalised = options_.method == BinarizationMethod::kNormalisedOtsu;
    std::int64_t number = 0;
    if (IsAuto(size)) {
      // INT_MAX as the bound makes the cast to int exact. A size of 0 passes for the other
      // methods, with the one-pixel warning below, but is an error for the normalised one.
      options_.sizeAuto = true;
    } else if (ReadWholeNumber(size, INT_MAX, &number) && (number > 0 || !normalised)) {
      options_.size = static_cast<int>(number);
    } else {
      Fail(std::string("SIZE must be ") +
           (normalised ? "a whole number of pixels from 1" : "a whole number of pixels") +
           " or auto, not \"" + size + "\"");
      return;
    }
    if (IsAuto(weight)) {
      options_.weightAuto = true;
    } else if (!ReadDecimalNumber(weight, &options_.weight)) {
      Fail(std::string("WEIGHT must be a decimal number or auto, not \"") + weight + "\"");
      return;
    }
    if (!normalised && !options_.sizeAuto && options_.size <= 1) {
      options_.warnings.push_back(OnePixelSizeWarning(options_.size));
    }
    // The weight has been checked above even though this method ignores it, so a malformed one is
    // still an error rather than a warning.
    if (normalised && !options_.weightAuto) {
      options_.warnings.push_back(std::string("the normalised method takes no weight: \"") +
                                  weight + "\" is ignored (give auto)");
    }
    // Asked last, when method, despeckling, size and weight have their final values for
    // FollowsResolution to look at.
    if (options_.dotsPerInch > 0 && !FollowsResolution(options_)) {
      options_.warnings.push_back("--dpi has no effect: no setting follows the resolution");
    }
  }

  const int argc_;
  char* const* const argv_;
  ToolOptions options_;
  // These two record that an option was given, which the values in options_ cannot tell from a
  // default.
  bool methodGiven_ = false;
  bool despeckleGiven_ = false;
};

}  // namespace

bool IsAuto(const char* text) { return std::strcmp(text, "auto") == 0; }

// Tells whether the word would be taken for a known option, not whether it would be accepted:
// --gray=1 counts although the parser refuses its value. Any word that starts with -m or -o
// counts, so a file named -old.png does, while -scan.png does not.
bool NamesAnOption(const char* argument) {
  if (argument[0] != '-' || argument[1] == '\0') return false;
  if (argument[1] == '-') {
    if (argument[2] == '\0') return true;  // "--", which ends the options
    const char* equals = std::strchr(argument + 2, '=');
    const std::string name =
        equals != nullptr
            ? std::string(argument + 2, static_cast<std::size_t>(equals - argument - 2))
            : std::string(argument + 2);
    bool ambiguous = false;
    // An ambiguous prefix such as --de counts too, so that it gets the parser's message about it.
    return FindLongOption(name, &ambiguous) != nullptr || ambiguous;
  }
  const char letter = argument[1];
  return letter == 'm' || letter == 'o' ||
         ((letter == 'h' || letter == 'V') && argument[2] == '\0');
}

bool IsOptionsForm(int argc, char* const* argv) {
  if (argc <= 1 || argv[1][0] != '-' || argv[1][1] == '\0') return false;
  // With three arguments, only a known option leaves the fixed form, so -scan.png 61 0.5 still
  // names a file. With any other count a leading dash is enough, and a misspelt --grya scan.png 61
  // 0.5 is told as an unknown option instead of getting the usage line.
  return argc != 4 || NamesAnOption(argv[1]);
}

// Sorts the words into options, with their values, and arguments, then joins them options first.
// For "scan.png 61 0.5 -o out.tif" the options are -o out.tif and the three arguments follow them.
// Empty when no such command can be offered.
std::string OptionsFirstCommand(int argc, char* const* argv) {
  std::vector<std::string> options;
  std::vector<const char*> arguments;
  bool optionAfterAnArgument = false;
  bool ended = false;
  for (int index = 1; index < argc; ++index) {
    const char* word = argv[index];
    if (ended || !NamesAnOption(word)) {
      arguments.push_back(word);
      continue;
    }
    if (std::strcmp(word, "--") == 0) {
      // The -- is not copied to the command; the words after it are arguments whatever they look
      // like.
      ended = true;
      continue;
    }
    // Options ahead of the first argument are already in place and do not by themselves call for a
    // hint.
    optionAfterAnArgument = optionAfterAnArgument || !arguments.empty();
    options.push_back(ShellWord(word));
    // Its value, in the next argument: -m and -o alone, or a long option that takes one
    // without its '='.
    bool takesNext = std::strcmp(word, "-m") == 0 || std::strcmp(word, "-o") == 0;
    if (word[1] == '-' && std::strchr(word, '=') == nullptr) {
      bool ambiguous = false;
      const LongOption* option = FindLongOption(word + 2, &ambiguous);
      // An ambiguous prefix finds no option and so takes no value; the next word is sorted on its
      // own.
      takesNext = option != nullptr && option->takesValue;
    }
    if (takesNext) {
      if (index + 1 >= argc) return "";  // its value missing: no command would work
      options.push_back(ShellWord(argv[++index]));
    }
  }
  // Without exactly three arguments the reordered command would fail the parser's count as well.
  if (!optionAfterAnArgument || arguments.size() != 3) return "";
  std::vector<std::string> words = options;
  words.push_back(InputWord(arguments[0]));
  words.push_back(ShellWord(arguments[1]));
  words.push_back(ShellWord(arguments[2]));
  return CommandText(words);
}

std::string OptionsFirstHint(int argc, char* const* argv) {
  const std::string command = OptionsFirstCommand(argc, argv);
  return command.empty() ? "" : "options come before the arguments: " + command;
}

// The result points into argv for the input, the output name and the texts of size and weight, so
// those strings must outlive it.
ToolOptions ReadOptionsForm(int argc, char* const* argv) { return Parser(argc, argv).Parse(); }

// PrintHelp prints this right after kFixedUsage, so it carries no "Usage" of its own.
const char* const kOptionsUsage =
    "       lumivane [OPTION]... <input_file> <size|auto> <weight|auto>\n";

std::string OptionsHelp() {
  // The bounds of --dpi as the option reads them.
  const std::string dpiBounds =
      std::to_string(kLeastDotsPerInch) + " to " + std::to_string(kMostDotsPerInch);
  return "\n"
         "Options come before the three arguments, and -- ends them; three arguments\n"
         "are the form above unless the first is an option (a file named like one is\n"
         "./--gray). With options, size and weight must be wholly numbers, and either\n"
         "may be auto, in both forms: the method's setting measured on the page, its\n"
         "first pass scaled to the resolution the input records.\n"
         "  -m, --method=METHOD  sauvola (the default); page-range: Sauvola with the\n"
         "                       deviation's range from the page; wolf: Wolf and\n"
         "                       Jolion's variant; normalised: the page divided by its\n"
         "                       background, then one Otsu threshold (size is the\n"
         "                       background's window, weight unused: give auto)\n"
         "      --degraded       the mode for degraded pages: normalised, small specks\n"
         "                       of ink removed. Example: lumivane --degraded scan.png\n"
         "                       auto auto\n"
         "      --despeckle=N    after the method, remove ink components of fewer than N\n"
         "                       pixels; auto: the degraded mode's size; 0: none\n"
         "      --dpi=N          the resolution that auto assumes where the input\n"
         "                       records none (" +
         dpiBounds +
         "); without it 300, with a note\n"
         "  -o, --output=FILE    the result's name instead of filtered.tif; - for\n"
         "                       standard output (refused when it is a terminal)\n"
         "      --gray           colour, palettes, 1 to 4 bits and 16-bit gray or colour\n"
         "                       read as gray levels by FreeImage's conversions; without\n"
         "                       it an 8-bit palette's index values are the gray levels\n";
}
