#ifndef LUMIVANE_TOOL_RUN_H
#define LUMIVANE_TOOL_RUN_H

#include "tool/tool_options.h"

// Runs the whole tool on a command line (program name first) and returns the exit status
// (kExitSuccess, kExitFailure, kExitUsage): reads it into ToolOptions, then answers it or
// runs on the input's pages as they say.
// Prints the tool's messages on standard output and its extra diagnostics on standard error.
int RunLumivane(int argc, char** argv);

#endif
