#include "tool/tool_options.h"

#include "imaging/diagnostics.h"

bool FollowsResolution(const ToolOptions& options) {
  return options.sizeAuto || options.despeckle == Despeckle::kAuto ||
         (options.weightAuto && options.method != BinarizationMethod::kNormalisedOtsu);
}

std::string CommandText(const std::vector<std::string>& words) {
  std::string text = "lumivane";
  for (const std::string& word : words) text += " " + word;
  return text;
}

std::string FixedFormCommand(const ToolOptions& options, const std::vector<std::string>& before) {
  std::vector<std::string> words = before;
  words.push_back(InputWord(options.input));
  words.push_back(ShellWord(options.sizeText));
  words.push_back(ShellWord(options.weightText));
  return CommandText(words);
}
