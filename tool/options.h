#ifndef LUMIVANE_TOOL_OPTIONS_H
#define LUMIVANE_TOOL_OPTIONS_H

#include <cstdint>

// The window size argument: optional white space and sign, then decimal digits up to the
// first other character, accumulated modulo 2^32. No digits give 0.
std::int32_t ParseSizeArgument(const char* text);

// The weight argument: optional white space and sign, decimal digits with at most one
// point, and an optional exponent introduced by e, E, d or D. Reading stops at the first
// character that does not fit; no digits give 0. Independent of the locale.
double ParseWeightArgument(const char* text);

// The binarizer's thread count as the environment variable LUMIVANE_THREADS sets it: a
// positive decimal integer (at most 2^31 - 1, without sign, space or anything after it)
// forces that many threads. Anything else, or no variable at all, gives 0: the binarizer's
// own default.
int ThreadsFromEnvironment();

// The same reading of a value; null gives 0.
int ParseThreadCount(const char* text);

#endif
