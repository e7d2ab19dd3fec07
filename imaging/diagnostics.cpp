/*
 * Formats one-line messages for standard error and prepares words for the commands they suggest,
 * with InputWord handling a leading dash before ShellWord does the quoting.
 */
#include "imaging/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void ReportError(const char* format, ...) {
  // What standard output holds so far comes first where both streams go to one file.
  std::fflush(stdout);
  std::fputs("lumivane: ", stderr);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}

std::string ShellWord(const std::string& word) {
  // An empty word must be quoted, as '', or the shell would drop it.
  bool plain = !word.empty();
  for (const char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("%+,-./:=@_^", c) != nullptr;
    if (!safe) plain = false;
  }
  if (plain) return word;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string InputWord(const char* input) {
  const std::string path = input;
  // A lone "-" stays as it is; -a b.png becomes './-a b.png'.
  return ShellWord(path.size() > 1 && path[0] == '-' ? "./" + path : path);
}
