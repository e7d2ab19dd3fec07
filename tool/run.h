#ifndef LUMIVANE_TOOL_RUN_H
#define LUMIVANE_TOOL_RUN_H

// Exit statuses of a run.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The fixed output name, in the current directory.
constexpr const char* kOutputName = "filtered.tif";

// Runs the whole tool on a command line (program name first) and returns the exit status.
// Prints the tool's messages on standard output and its extra diagnostics on standard error.
int RunLumivane(int argc, char** argv);

#endif
