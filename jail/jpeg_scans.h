#ifndef LUMIVANE_JAIL_JPEG_SCANS_H
#define LUMIVANE_JAIL_JPEG_SCANS_H

#include "input/input_file.h"

// The components of a JPEG whose decoder holds every DCT coefficient of the picture at once
// before it gives out a line: a progressive one, or one whose first scan does not hold every
// component. 0 for any other input, or where the markers before the first scan cannot be
// read. Reads the input from its start, and leaves its position as it was.
unsigned JpegBufferedComponents(InputFile& input);

#endif
