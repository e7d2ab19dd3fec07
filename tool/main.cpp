/*
 * Hands the command line to RunLumivane and exits with its status.
 */
#include "tool/run.h"

int main(int argc, char** argv) { return RunLumivane(argc, argv); }
