#ifndef LUMIVANE_TOOL_RUN_H
#define LUMIVANE_TOOL_RUN_H

// tool/: the command line, read once, and the run it asks for. What is where, in the order a
// run goes through it:
//   main.cpp          main, which hands argc and argv to RunLumivane below.
//   run.h             RunLumivane: the command line read, then answered or run; the run
//                     itself, each page pulled from the decoder, checked, binarized and
//                     added to the result, then the commit and the exit status.
//   command_line.h    ReadCommandLine, which tells the form and hands it on, and
//                     AnswerCommandLine: help, version and usage errors.
//   options_form.h    The options form, read strictly, and the hints after its errors.
//   fixed_form.h      The fixed form's three arguments, read leniently, with their warnings.
//   tool_options.h    ToolOptions, the one value either form reads into; the exit statuses.
//   page_method.h     A page's gray levels and its method, auto settings from its resolution.
//   threads.h         LUMIVANE_THREADS and the threads a page is given.

#include "tool/tool_options.h"

// Runs the whole tool on a command line (program name first) and returns the exit status
// (kExitSuccess, kExitFailure, kExitUsage): reads it into ToolOptions, then answers it or
// runs on the input's pages as they say.
// Prints the tool's messages on standard output and its extra diagnostics on standard error.
int RunLumivane(int argc, char** argv);

#endif
