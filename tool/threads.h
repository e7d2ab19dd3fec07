#ifndef LUMIVANE_TOOL_THREADS_H
#define LUMIVANE_TOOL_THREADS_H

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
