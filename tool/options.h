#ifndef LUMIVANE_TOOL_OPTIONS_H
#define LUMIVANE_TOOL_OPTIONS_H

#include <cstdint>
#include <string>

// The window size argument: optional white space and sign, then decimal digits up to the
// first other character, accumulated modulo 2^32. No digits give 0.
std::int32_t ParseSizeArgument(const char* text);

// The weight argument: optional white space and sign, decimal digits with at most one
// point, and an optional exponent introduced by e, E, d or D. Reading stops at the first
// character that does not fit; no digits give 0. Independent of the locale.
double ParseWeightArgument(const char* text);

// What the conversions above silently guess, in one line without a line end, or empty when
// the text reads as it is written: a text that is not wholly a number (white space around
// it aside), digits that wrap past 32 bits, a size of one pixel (which leaves the page
// white) and a weight too large for a double. The line names the text and what it is read
// as; the conversions themselves are unchanged. Not for negative sizes, a usage error.
std::string SizeArgumentWarning(const char* text);
std::string WeightArgumentWarning(const char* text);

// Whether a size and a weight look given the other way round: the size a decimal number that
// is not whole (0.5), the weight a whole number of pixels above 1 (61).
bool LookSwapped(const char* size, const char* weight);

// The binarizer's thread count as the environment variable LUMIVANE_THREADS sets it: a
// positive decimal integer (at most 2^31 - 1, without sign, space or anything after it)
// forces that many threads. Anything else, or no variable at all, gives 0: the binarizer's
// own default.
int ThreadsFromEnvironment();

// The same reading of a value; null gives 0.
int ParseThreadCount(const char* text);

// The threads that binarize and encode a width by height page: the count
// ThreadsFromEnvironment forces, or those that pay, within the usable processors and the
// rows (ThreadsFor in binarization/sauvola/sauvola_kernel.h).
int ThreadsForPage(int width, int height);

#endif
