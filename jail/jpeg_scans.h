#ifndef LUMIVANE_JAIL_JPEG_SCANS_H
#define LUMIVANE_JAIL_JPEG_SCANS_H

#include "input/input_file.h"

// The most components a frame has that the JPEG library decodes.
constexpr unsigned kJpegMostComponents = 10;

// Whether the input begins with a JPEG's start-of-image marker; its position is left as it was.
bool BeginsAsJpeg(InputFile& input);

// The components of a JPEG whose decoder holds every DCT coefficient of the picture at once
// before it gives out a line: a progressive one, or one whose first scan does not hold every
// component, at most kJpegMostComponents. 0 for any other input, or where the markers before
// the first scan cannot be read. Reads the input from its start, and leaves its position as it was.
unsigned JpegBufferedComponents(InputFile& input);

#endif
