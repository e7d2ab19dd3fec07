#ifndef LUMIVANE_DRIVER_ARGUMENTS_H
#define LUMIVANE_DRIVER_ARGUMENTS_H

#include <cstdint>

// The window size argument: optional white space and sign, then decimal digits up to the
// first other character, accumulated modulo 2^32. No digits give 0.
std::int32_t ParseSizeArgument(const char* text);

// The weight argument: optional white space and sign, decimal digits with at most one
// point, and an optional exponent introduced by e, E, d or D. Reading stops at the first
// character that does not fit; no digits give 0. Independent of the locale.
double ParseWeightArgument(const char* text);

#endif
