/*
 * Picks the reader that a command line gets, and prints the answers that need no run.
 * ReadCommandLine tries the lone help and version words first, then the options form, then the
 * argument count, and hands the rest to a form's reader. Reading prints nothing: it returns a
 * ToolOptions, whose action AnswerCommandLine later turns into text and an exit status.
 */
#include "tool/command_line.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "imaging/diagnostics.h"
#include "tool/fixed_form.h"
#include "tool/options_form.h"

namespace {

ToolOptions Answer(CommandAction action) {
  ToolOptions options;
  options.action = action;
  return options;
}

int PrintHelp() {
  std::fputs(kFixedUsage, stdout);
  std::fputs(kOptionsUsage, stdout);
  std::fputs(kFixedHelp, stdout);
  std::fputs(OptionsHelp().c_str(), stdout);
  return kExitSuccess;
}

int TellUsageError(const ToolOptions& options) {
  // An empty error in the fixed form means a wrong argument count; a negative size brings its own
  // text and takes the other branch.
  if (options.form == CommandForm::kFixed && options.error.empty()) {
    std::fputs(kFixedUsage, stdout);
  } else {
    ReportError("%s", options.error.c_str());
  }
  for (const std::string& hint : options.hints) ReportError("%s", hint.c_str());
  struct stat status {};
  // lstat does not follow links, so a dangling link of that name counts as a file too.
  if (options.readAsOption != nullptr && lstat(options.readAsOption, &status) == 0) {
    ReportError("%s is read as an option: the file of that name is %s", options.readAsOption,
                InputWord(options.readAsOption).c_str());
  }
  if (options.form == CommandForm::kOptions) {
    std::fputs("Try 'lumivane --help' for more information.\n", stderr);
  }
  return kExitUsage;
}

}  // namespace

ToolOptions ReadCommandLine(int argc, char* const* argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return Answer(CommandAction::kHelp);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return Answer(CommandAction::kVersion);
  if (IsOptionsForm(argc, argv)) return ReadOptionsForm(argc, argv);
  if (argc != 4) {
    ToolOptions usage = Answer(CommandAction::kUsageError);
    usage.form = CommandForm::kFixed;
    const std::string optionsFirst = OptionsFirstHint(argc, argv);
    if (!optionsFirst.empty()) usage.hints.push_back(optionsFirst);
    return usage;
  }
  // auto means here what it means with options, the method's setting measured on the page
  // (it was read as 0, a white page): the options form, with no option.
  if (IsAuto(argv[2]) || IsAuto(argv[3])) {
    // The leading -- keeps an input such as -scan.png from failing as an unknown option. The
    // result keeps pointers to argv's own strings, not to these locals, so it outlives them.
    char endOfOptions[] = "--";
    char* words[] = {argv[0], endOfOptions, argv[1], argv[2], argv[3], nullptr};
    return ReadOptionsForm(5, words);
  }
  return ReadFixedForm(argc, argv);
}

int AnswerCommandLine(const ToolOptions& options) {
  switch (options.action) {
    case CommandAction::kHelp:
      return PrintHelp();
    case CommandAction::kVersion:
      std::fputs("lumivane " LUMIVANE_VERSION "\n", stdout);
      return kExitSuccess;
    case CommandAction::kUsageError:
      return TellUsageError(options);
    case CommandAction::kRun:
      break;
  }
  return kExitSuccess;
}
