#ifndef LUMIVANE_JAIL_DECODER_H
#define LUMIVANE_JAIL_DECODER_H

#include "input/input_file.h"

// The decoder process's main, in the child that DecoderClient starts: sends its standard
// output and error to the parent as records over channel, confines itself (ConfineDecoder,
// with cpuSeconds of processor time, which its parent may raise to mostCpuSeconds), opens the input
// as a document and sends its claim, then its one picture or its pages one at a time (see
// jail/protocol.h). Never returns.
[[noreturn]] void RunDecoder(InputFile& input, const char* path, int flags, int channel,
                             double cpuSeconds, double mostCpuSeconds);

#endif
