#ifndef LUMIVANE_IMAGING_DIAGNOSTICS_H
#define LUMIVANE_IMAGING_DIAGNOSTICS_H

// Prints one line of the tool's own on standard error: "lumivane: ", the printf-style
// message, and a line end. For everything standard output does not carry.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
