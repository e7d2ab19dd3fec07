#ifndef LUMIVANE_IMAGING_DIAGNOSTICS_H
#define LUMIVANE_IMAGING_DIAGNOSTICS_H

#include <string>

// Prints one line of the tool's own on standard error: "lumivane: ", the printf-style
// message, and a line end. For everything standard output does not carry.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For the hints that name a command to copy. A word as a POSIX shell reads it back: as it
// is when it needs no quotes, else in single quotes.
std::string ShellWord(const std::string& word);
// An input as a word that no command line reads as an option: ./-name for -name.
std::string InputWord(const char* input);

#endif
