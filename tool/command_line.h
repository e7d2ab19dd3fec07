#ifndef LUMIVANE_TOOL_COMMAND_LINE_H
#define LUMIVANE_TOOL_COMMAND_LINE_H

#include "tool/tool_options.h"

// The command line read once, in whichever form it is, into the value the run takes.

// Reads the command line (program name first): --help, -h or --version alone; the options
// form where IsOptionsForm says so (options_form.h); the fixed form's usage error where the
// argument count is not three; the fixed form (fixed_form.h), but where its SIZE or WEIGHT is
// auto, which means what it means with options: that command line is the options form's
// with no option. The strings point into argv.
ToolOptions ReadCommandLine(int argc, char* const* argv);

// What the tool answers to a command line that asks for no run (help, version, a usage
// error), on standard output and standard error as the form read has it. Returns the exit
// status. Where an argument was read as an option, a file of that name is looked for, for
// the hint that names it.
int AnswerCommandLine(const ToolOptions& options);

#endif
